// Decode and encode rates of the protobuf serializer on the camera list that
// loads an installation (10000 cameras), beside the bare protobuf parse and
// serialisation of the same bytes: the ratio is the serializer's own cost.
#include <string>

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include "../../support/bench_camera.h"
#include "../proto/pb_camera_list.h"
#include "api/serializer/ovapipbserializer.h"
#include "devices/ovvirtualcameraresource.h"
#include "resource/ovresourcetype.h"
#include "resource/ovservercamerafactory.h"

namespace {

constexpr int kCameras = 10000;

class BenchCameraFactory: public OvResourceFactory
{
public:
    OvResourcePtr createResource(OvId typeId, const QMap<QString, QString> &parameters) override
    {
        OvResourcePtr camera(new BenchCamera);
        camera->setTypeId(typeId);
        camera->deserialize(parameters);
        return camera;
    }
};

// The camera type of the list, with the ten parameters its properties name.
void installCameraType()
{
    static const bool installed = [] {
        OvResourceTypePtr type(new OvResourceType);
        type->setId(kBenchCameraTypeId);
        type->setName(QStringLiteral("Camera"));
        for (int p = 0; p < 10; ++p) {
            OvParamTypePtr param(new OvParamType);
            param->name = QStringLiteral("param%1").arg(p);
            param->type = OvParamType::Value;
            param->id = p;
            type->addParamType(param);
        }
        OvResourceTypePool::instance()->replaceResourceTypeList({type});
        return true;
    }();
    (void)installed;
}

QByteArray cameraBytes()
{
    const std::string bytes = cameraList(kCameras);
    return QByteArray(bytes.data(), int(bytes.size()));
}

void reportRates(benchmark::State &state, qint64 bytes)
{
    state.SetBytesProcessed(state.iterations() * bytes);
    state.SetItemsProcessed(state.iterations() * kCameras);
}

// The serializer parses into a message on an arena it drops with the call;
// so does the bare parse it is compared with.
void BM_BareParse(benchmark::State &state)
{
    const QByteArray bytes = cameraBytes();
    for (auto _: state) {
        google::protobuf::Arena arena;
        pb::Resources *list = google::protobuf::Arena::CreateMessage<pb::Resources>(&arena);
        bool ok = list->ParseFromArray(bytes.constData(), bytes.size());
        benchmark::DoNotOptimize(ok);
    }
    reportRates(state, bytes.size());
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

// The same parse into a message on the heap, for comparison with the
// wire-schema benchmark.
void BM_BareParseNoArena(benchmark::State &state)
{
    const QByteArray bytes = cameraBytes();
    for (auto _: state) {
        pb::Resources list;
        bool ok = list.ParseFromArray(bytes.constData(), bytes.size());
        benchmark::DoNotOptimize(ok);
    }
    reportRates(state, bytes.size());
}
BENCHMARK(BM_BareParseNoArena)->Unit(benchmark::kMillisecond);

void BM_BareSerialize(benchmark::State &state)
{
    const QByteArray bytes = cameraBytes();
    pb::Resources list;
    list.ParseFromArray(bytes.constData(), bytes.size());
    std::string out;
    for (auto _: state) {
        list.SerializePartialToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
    reportRates(state, qint64(out.size()));
}
BENCHMARK(BM_BareSerialize)->Unit(benchmark::kMillisecond);

template <class Factory>
void decodeCameras(benchmark::State &state, Factory &factory)
{
    installCameraType();
    const QByteArray bytes = cameraBytes();
    OvApiPbSerializer serializer;
    for (auto _: state) {
        OvNetworkResourceList cameras;
        serializer.deserializeCameras(cameras, bytes, factory);
        if (cameras.size() != kCameras)
            state.SkipWithError("cameras were lost");
        // Tearing the cameras down is not part of decoding.
        state.PauseTiming();
        cameras.clear();
        state.ResumeTiming();
    }
    reportRates(state, bytes.size());
}

void BM_DeserializeCamerasRelayFactory(benchmark::State &state)
{
    decodeCameras(state, OvServerCameraFactory::instance());
}
BENCHMARK(BM_DeserializeCamerasRelayFactory)->Unit(benchmark::kMillisecond);

void BM_DeserializeVirtualCameras(benchmark::State &state)
{
    BenchCameraFactory factory;
    decodeCameras(state, factory);
}
BENCHMARK(BM_DeserializeVirtualCameras)->Unit(benchmark::kMillisecond);

void BM_SerializeVirtualCameras(benchmark::State &state)
{
    installCameraType();
    BenchCameraFactory factory;
    OvApiPbSerializer serializer;
    OvNetworkResourceList read;
    serializer.deserializeCameras(read, cameraBytes(), factory);
    OvVirtualCameraResourceList cameras;
    for (const OvNetworkResourcePtr &camera: read)
        cameras.append(camera.dynamicCast<OvVirtualCameraResource>());
    QByteArray out;
    for (auto _: state) {
        serializer.serializeCameras(cameras, out);
        benchmark::DoNotOptimize(out.data());
    }
    reportRates(state, out.size());
}
BENCHMARK(BM_SerializeVirtualCameras)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
