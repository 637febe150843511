// Parse and serialise rates of a resource list like the central server's
// reply that loads an installation's cameras.
#include <string>

#include <benchmark/benchmark.h>

#include "api/proto/camera.pb.h"
#include "api/proto/resource.pb.h"

namespace {

std::string cameraList(int count)
{
    pb::Resources list;
    for (int i = 0; i < count; ++i) {
        pb::Resource *resource = list.add_resource();
        resource->set_type(pb::Resource::Camera);
        resource->set_id(1000 + i);
        resource->set_typeid_(12);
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

void BM_ParseCameraList(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    const std::string bytes = cameraList(count);
    for (auto _ : state) {
        pb::Resources list;
        bool ok = list.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_ParseCameraList)->Arg(1)->Arg(100)->Arg(1000);

void BM_SerializeCameraList(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    pb::Resources list;
    const std::string source = cameraList(count);
    list.ParseFromString(source);
    std::string out;
    for (auto _ : state) {
        list.SerializePartialToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_SerializeCameraList)->Arg(1)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
