// The application's documents that the engine reads: the descriptor of tavricNetworkDeviceRegister
// and of tavricAudioDeviceRegister, and the user identity of tavricInitialize, on a real engine
// with every mechanism off. The first byte chooses which (0 network device, 1 audio device,
// 2 identity); the rest, up to its first zero byte, is the text. A registration gives an id of 1
// or more exactly when the descriptor reads (an audio device also needs the engine's format, 16000 Hz
// and 2 channels by default, and a direction the engine takes); the registry then holds what the text said under that id until it
// is unregistered, and a refusal leaves the registry as it was. An identity is refused only when
// it does not read; a taken one leaves the engine with a node id that is a GUID, the one given
// when that is one, and the other fields as given.

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "configuration/records/DeviceDescriptors.h"
#include "configuration/records/PresenceDescriptor.h"
#include "shared/CryptoTestSupport.h"
#include "shared/util/Utils.h"
#include "tavric/Tavric.h"
#include "tavric/api/TavricInterfacePrivate.h"
#include "tavric/engine/Engine.h"

namespace
{
    int networkControl(int16_t, TavricNetworkDeviceCtlOp_t, const char*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                       uintptr_t)
    {
        return 0;
    }

    int audioControl(int16_t, int16_t, TavricAudioDeviceCtlOp_t, uintptr_t) { return 0; }

    const std::string& policy()
    {
        static const std::string text = [] {
            CryptoTest::Issued identity;
            CryptoTest::issue(identity, CryptoTest::makeEcKey(), "/CN=fuzz engine", nullptr, false);
            nlohmann::json policy = {{"audio", {{"enabled", false}}},
                                     {"timelines", {{"enabled", false}}},
                                     {"database", {{"type", 0}}},
                                     {"networking", {{"defaultNic", "lo"}}}};
            policy["security"]["certificate"] = {{"certificate", identity.certificatePem}, {"key", identity.keyPem}};
            return policy.dump();
        }();
        return text;
    }

    Engine& engine() { return *dynamic_cast<Engine*>(g_pEngine.load()); }

    int initialize(const std::string& identity)
    {
        static const bool stopsAtExit = std::atexit([] { tavricShutdown(); }) == 0;
        FUZZ_CHECK(stopsAtExit);
        tavricShutdown();
        const int result = tavricInitialize(policy().c_str(), identity.c_str(), nullptr);
        // The library puts its own logger in at initialization.
        Fuzz::installLogger();
        return result;
    }

    void ensureEngine()
    {
        if (g_pEngine.load() == nullptr)
            FUZZ_CHECK(initialize("{}") == TAVRIC_RESULT_OK);
    }

    void registerNetworkDevice(const std::string& text)
    {
        NetworkDeviceRegistry& registry = engine().getNetworkDevices();
        const size_t before = registry.size();
        ConfigurationObjects::NetworkDeviceDescriptor expected;
        const bool readable = expected.deserialize(text.c_str());
        const int id = tavricNetworkDeviceRegister(text.c_str(), networkControl);
        FUZZ_CHECK(id == -2 || id >= 1);
        FUZZ_CHECK((id >= 1) == readable);
        if (id < 1)
        {
            FUZZ_CHECK(registry.size() == before);
            return;
        }
        ConfigurationObjects::NetworkDeviceDescriptor held;
        FUZZ_CHECK(registry.findDevice(static_cast<int16_t>(id), &held));
        FUZZ_CHECK(held.deviceId == id && held.name == expected.name && held.manufacturer == expected.manufacturer &&
                   held.model == expected.model && held.hardwareId == expected.hardwareId &&
                   held.serialNumber == expected.serialNumber && held.type == expected.type &&
                   held.extra == expected.extra);
        FUZZ_CHECK(registry.size() == before + 1);
        FUZZ_CHECK(tavricNetworkDeviceUnregister(static_cast<int16_t>(id)) == 0);
        FUZZ_CHECK(!registry.findDevice(static_cast<int16_t>(id), nullptr) && registry.size() == before);
    }

    // The listed device of that id, or null.
    nlohmann::json listedAudioDevice(int id)
    {
        const nlohmann::json list = nlohmann::json::parse(tavricGetAudioDevices());
        for (const nlohmann::json& device : list.at("list"))
        {
            if (device.at("deviceId") == id)
                return device;
        }
        return nullptr;
    }

    void registerAudioDevice(const std::string& text)
    {
        using Descriptor = ConfigurationObjects::AudioDeviceDescriptor;
        const std::string before = tavricGetAudioDevices();
        Descriptor expected;
        const bool readable =
            expected.deserialize(text.c_str()) && expected.samplingRate == 16000 && expected.channels == 2 &&
            (expected.direction == Descriptor::dirInput || expected.direction == Descriptor::dirOutput);
        const int id = tavricAudioDeviceRegister(text.c_str(), audioControl);
        FUZZ_CHECK(id == -2 || id >= 1);
        FUZZ_CHECK((id >= 1) == readable);
        if (id < 1)
        {
            FUZZ_CHECK(tavricGetAudioDevices() == before);
            return;
        }
        expected.deviceId = id;
        expected.isAdad = true;
        FUZZ_CHECK(listedAudioDevice(id) == nlohmann::json::parse(ConfigurationObjects::serializeObject(expected, -1)));
        FUZZ_CHECK(tavricAudioDeviceUnregister(static_cast<int16_t>(id)) == 0);
        FUZZ_CHECK(listedAudioDevice(id).is_null() && tavricGetAudioDevices() == before);
    }

    void initializeWithIdentity(const std::string& text)
    {
        ConfigurationObjects::Identity given;
        const bool readable = given.deserialize(text.c_str());
        const int result = initialize(text);
        FUZZ_CHECK(result == (readable ? TAVRIC_RESULT_OK : TAVRIC_RESULT_INVALID_PARAMETERS));
        if (result != TAVRIC_RESULT_OK)
            return;
        ConfigurationObjects::Identity taken;
        FUZZ_CHECK(engine().getMainQueue()->submitAndWait("read identity", [&] { taken = engine().getIdentity(); }));
        _TavricNodeId_t nodeId;
        FUZZ_CHECK(Utils::nodeIdFromString(taken.nodeId.c_str(), &nodeId));
        if (Utils::nodeIdFromString(given.nodeId.c_str(), &nodeId))
            FUZZ_CHECK(taken.nodeId == given.nodeId);
        FUZZ_CHECK(taken.userId == given.userId && taken.displayName == given.displayName &&
                   taken.avatar == given.avatar);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::installLogger();
    Fuzz::InputReader input(data, size);
    const uint8_t mode = input.byte() % 3;
    const std::string rest(reinterpret_cast<const char*>(input.rest()), input.restSize());
    const std::string text = rest.substr(0, rest.find('\0'));
    if (mode == 2)
    {
        initializeWithIdentity(text);
        return 0;
    }
    ensureEngine();
    if (mode == 0)
        registerNetworkDevice(text);
    else
        registerAudioDevice(text);
    return 0;
}
