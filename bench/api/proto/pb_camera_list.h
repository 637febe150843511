#pragma once

// A resource list like the central server's reply that loads an
// installation's cameras: each camera with ten properties, seven schedule
// tasks and a region text. Shared by the wire-schema and serializer
// benchmarks, so that their figures compare.
#include <string>

#include "api/proto/camera.pb.h"
#include "api/proto/resource.pb.h"

// The resource type id every camera of the list names.
constexpr int kBenchCameraTypeId = 12;

inline std::string cameraList(int count)
{
    pb::Resources list;
    for (int i = 0; i < count; ++i) {
        pb::Resource *resource = list.add_resource();
        resource->set_type(pb::Resource::Camera);
        resource->set_id(1000 + i);
        resource->set_typeid_(kBenchCameraTypeId);
        resource->set_parentid(3);
        resource->set_name("Camera " + std::to_string(i));
        resource->set_url("rtsp://192.0.2." + std::to_string(i % 250) + "/stream");
        resource->set_status(pb::Resource::Online);
        for (int p = 0; p < 10; ++p) {
            pb::Resource_Property *property = resource->add_property();
            property->set_name("param" + std::to_string(p));
            property->set_value(std::to_string(p * 7));
            property->set_id(p);
        }
        pb::Camera *camera = resource->MutableExtension(pb::Camera::resource);
        camera->set_physicalid("00-1A-2B-3C-4D-" + std::to_string(i));
        camera->set_region("0,0,0,44,32");
        for (int day = 1; day <= 7; ++day) {
            pb::Camera_ScheduleTask *task = camera->add_scheduletask();
            task->set_id(day);
            task->set_sourceid(1000 + i);
            task->set_starttime(0);
            task->set_endtime(86400);
            task->set_dorecordaudio(false);
            task->set_recordtype(1);
            task->set_dayofweek(day);
            task->set_beforethreshold(5);
            task->set_afterthreshold(5);
            task->set_streamquality(pb::Camera::High);
            task->set_fps(15);
        }
    }
    return list.SerializeAsString();
}
