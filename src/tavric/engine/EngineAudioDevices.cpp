/*
 * Opens and closes the engine's speakers and microphones. A create call shares a device already
 * open under the wanted id, or picks a descriptor from the audio registry, builds and configures a
 * device from it, and stores it in _speakers or _microphones under a 64-bit key. The tables hold
 * the references and callers get plain pointers, so each successful create needs one matching
 * destroy; the last one stops the device and erases its entry. Create and destroy calls belong on
 * the main queue, while _audioRegistryLock covers registry lookups and the changes made to the
 * tables.
 */
#include <strings.h>

#include "shared/base/Logger.h"
#include "shared/util/UtilsFiles.h"
#include "tavric/audio/device/ApplicationDevices.h"
#include "tavric/audio/device/CachedAudioResource.h"
#include "tavric/audio/device/FileMicrophone.h"
#include "tavric/audio/device/HardwareDevices.h"
#include "tavric/audio/device/TimedSpeakers.h"
#include "tavric/engine/Engine.h"

namespace
{
    constexpr const char* TAG = "Engine";
    using Descriptor = ConfigurationObjects::AudioDeviceDescriptor;

    // Base id above the device and instance ids, so a file microphone never meets a device's key.
    uint64_t keyOf(uint64_t baseId, int deviceId, int instanceId)
    {
        // Base id 0, device 3, instance 2 gives 0x30002; base id 1 alone already gives
        // 0x100000000. Going through uint16_t keeps a negative id from spreading its sign bits
        // over the fields above it.
        return baseId << 32 | static_cast<uint64_t>(static_cast<uint16_t>(deviceId)) << 16 |
               static_cast<uint16_t>(instanceId);
    }

    // The key is rebuilt from the device when it is destroyed, so its three ids must be set before
    // it is stored and stay unchanged while it is in the table.
    uint64_t keyOf(const AudioEntity& device)
    {
        return keyOf(device.getBaseId(), device.getDeviceId(), device.getInstanceId());
    }

    // The shared device already open for that id (file microphones, each its own, aside), with one
    // more use; null when none is.
    template <typename Device>
    Device* useAlreadyOpen(const std::map<uint64_t, ReferencePtr<Device>>& table, int deviceId, const void* engine,
                           const char* kind)
    {
        // A scan rather than a find, because the key also holds the instance id, which the caller
        // doesn't know.
        for (const auto& entry : table)
        {
            if (entry.second->getDeviceId() == deviceId && entry.second->getBaseId() == 0)
            {
                // This use is paid back by one later destroy call; without it, the first of two
                // users to finish would close the device for both.
                entry.second->addUsage();
                TAVRIC_LOGD(TAG, "{%p} using already-created %s for device id %d", engine, kind, deviceId);
                return entry.second.get();
            }
        }
        return nullptr;
    }

    // The id a device is opened under. An application-defined device answers to the id its
    // registration returned, whatever the caller asked for (0, the default, among others): its
    // control callback hears that id, and the application writes to it and reads from it.
    int openedIdOf(const Descriptor& entry, int requestedId) { return entry.isAdad ? entry.deviceId : requestedId; }

    // The words that differ between the speaker and the microphone forms of each message.
    struct _DeviceWords_t
    {
        const char* create;
        const char* kind;
        const char* notA;
        Descriptor::Direction_t direction;
    };
    constexpr _DeviceWords_t kOutputWords = {"createAudioOutput", "speaker", "an output", Descriptor::dirOutput};
    constexpr _DeviceWords_t kInputWords = {"createAudioInput", "microphone", "an input", Descriptor::dirInput};
}

// A requested id wins if it exists and has the right direction; otherwise the first default of
// that direction in table order is taken. The result is a counted reference, so the caller can go
// on reading the descriptor after the lock is released, even if the registry is cleared meanwhile.
ReferencePtr<Engine::RegistryAudioDevice> Engine::chooseRegistryDevice(int deviceId, bool output)
{
    const _DeviceWords_t& words = output ? kOutputWords : kInputWords;
    void* self = static_cast<void*>(this);
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    if (deviceId != 0)
    {
        // Registry keys are 16 bits wide, so the id is narrowed here just as it is on insertion.
        auto found = _audioRegistry.find(static_cast<int16_t>(deviceId));
        if (found != _audioRegistry.end())
        {
            TAVRIC_LOGD(TAG, "{%p} %s using requested device id %d", self, words.create, deviceId);
            if (found->second->descriptor.direction == words.direction)
                return found->second;
            TAVRIC_LOGE(TAG, "{%p} deviceId %d passed to %s is not %s device, trying default", self, deviceId,
                        words.create, words.notA);
        }
        else
        {
            TAVRIC_LOGE(TAG, "{%p} %s could not find device id of %d in the registry, trying default", self,
                        words.create, deviceId);
        }
    }
    // Reached for id 0, for an unknown id and for an id of the wrong direction. With no default in
    // that direction the result is null, and the create call returns null in turn.
    for (const auto& entry : _audioRegistry)
    {
        const Descriptor& d = entry.second->descriptor;
        if (d.direction == words.direction && d.isDefault)
        {
            TAVRIC_LOGD(TAG, "{%p} %s defaulting to device id %d", self, words.create, d.deviceId);
            return entry.second;
        }
    }
    TAVRIC_LOGE(TAG, "{%p} %s could not find a device id of %d in the registry", self, words.create, deviceId);
    return nullptr;
}

// Sets two formats: the internal one comes from the policy, the device's own from the descriptor.
// The id is passed separately because a hardware device opened as the default keeps the requested
// 0 instead of the descriptor's id.
void Engine::configureAudioDevice(AudioEntity& device, const Descriptor& entry, int deviceId, bool output)
{
    const auto& audio = _policy.audio;
    device.setDeviceId(deviceId);
    device.setInternalFormat(audio.internalRate, audio.internalChannels);
    device.setHardwareId(entry.hardwareId.c_str());
    device.setSamplingRate(entry.samplingRate);
    device.setChannels(entry.channels);
    device.setBoostPercentage(entry.boostPercentage);
    device.setBufferCount(0);
    device.setMsPerBuffer(0);
    device.setDenoise(output ? audio.denoiseOutput : audio.denoiseInput);
    device.setDenoiserSettings(audio.denoiser.mix, audio.denoiser.model.c_str(), audio.denoiser.vadGate);
}

// Gain control is set up for the internal format, not for the device's own rate and channels.
// createAudioOutput applies it to the underlying device and not to the front speaker as well.
void Engine::applyAgc(AudioEntity& device, int deviceId, bool output)
{
    const auto& audio = _policy.audio;
    const ConfigurationObjects::Agc& agc = output ? audio.outputAgc : audio.inputAgc;
    const char* create = output ? "createAudioOutput" : "createAudioInput";
    if (!agc.enabled)
    {
        TAVRIC_LOGD(TAG, "{%p} %s not using AGC for device id %d", static_cast<void*>(this), create, deviceId);
        return;
    }
    TAVRIC_LOGD(TAG, "{%p} %s using AGC for device id %d", static_cast<void*>(this), create, deviceId);
    device.createAgc(audio.internalRate, audio.internalChannels, 2, agc.minLevel, agc.maxLevel, agc.compressionGainDb,
                     agc.enableLimiter, agc.targetLevelDb);
}

// Recording is optional: a file that can't be created is logged and the device opens without it.
// The text in what serves the log messages alone.
void Engine::openAudioSaveFile(AudioEntity& device, const std::string& what, bool output)
{
    const auto& audio = _policy.audio;
    if (!(output ? audio.saveOutputPcm : audio.saveInputPcm))
        return;
    std::string directory = _policy.dataDirectory + (output ? "/audio/output" : "/audio/input");
    Utils::ensureDirectoryIsAvailable(directory, output ? "/audio/output" : "/audio/input");
    std::string name = Utils::getEnvString(output ? "TAVRIC_SAVEOUTPUTPCM_FILE" : "TAVRIC_SAVEINPUTPCM_FILE", "");
    // With no name from the environment, the clock supplies one: at 1700000000000 ms an output
    // goes to audio/output/1700000000000.pcm under the data directory.
    if (name.empty())
        name = std::to_string(Utils::getWallclockMs()) + ".pcm";
    const std::string path = directory + "/" + name;
    const char* create = output ? "createAudioOutput" : "createAudioInput";
    const char* noun = output ? "output" : "input";
    if (device.openSaveFile(path.c_str()))
        TAVRIC_LOGW(TAG, "{%p} %s is saving %s audio for device id %s to '%s'", static_cast<void*>(this), create, noun,
                    what.c_str(), path.c_str());
    else
        TAVRIC_LOGE(TAG, "{%p} %s could not create %s file '%s' for device id %s", static_cast<void*>(this), create,
                    noun, path.c_str(), what.c_str());
}

// Returns null when audio is disabled, no registry entry fits, or the application fails to make an
// instance. Any other result carries one use that the caller must give back through
// destroyAudioOutput.
AudioOutput* Engine::createAudioOutput(int deviceId)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (!_policy.audio.enabled)
        return nullptr;
    // Tried with the id as requested, before the registry is consulted, so a repeated request for
    // an open device doesn't depend on what the registry holds now.
    if (AudioOutput* open = useAlreadyOpen(_speakers, deviceId, this, "speaker"))
        return open;
    const ReferencePtr<RegistryAudioDevice> entry = chooseRegistryDevice(deviceId, true);
    if (!entry)
        return nullptr;
    // Refers into the registry entry, so it is valid for as long as entry holds its reference.
    const Descriptor& d = entry->descriptor;
    TAVRIC_LOGD(TAG, "{%p} createAudioOutput using device id %d, h/w=\"%s\"", static_cast<void*>(this), d.deviceId,
                d.hardwareId.c_str());
    deviceId = openedIdOf(d, deviceId);
    // The id may just have changed. If 0 resolved to application device 5, the first lookup
    // searched for 0 and missed a device open under 5; without this second one, the application
    // would be asked for another instance.
    if (AudioOutput* open = useAlreadyOpen(_speakers, deviceId, this, "speaker"))
        return open;

    ReferencePtr<AudioOutput> device;
    if (d.name == kNullAudioDeviceName)
    {
        device = makeReferenced<NullSpeaker>();
    }
    else if (d.isAdad)
    {
        // The application makes the instance and returns its number, which must be at least 1. A
        // missing callback counts as 0 and so takes the same failure path. The registry lock taken
        // during selection has been released by now.
        const int32_t instance = entry->controlCallback == nullptr
                                     ? 0
                                     : entry->controlCallback(static_cast<int16_t>(deviceId), 0, adCreate, 0);
        if (instance < 1)
        {
            TAVRIC_LOGE(TAG, "{%p} createAudioOutput registered device id %d could not create an instance",
                        static_cast<void*>(this), deviceId);
            return nullptr;
        }
        auto speaker = makeReferenced<ApplicationSpeaker>();
        // The instance number becomes part of the table key: device 5, instance 1 is stored under
        // 0x50001.
        speaker->setInstanceId(instance);
        speaker->setDeviceCtlFunc(entry->controlCallback);
        device = speaker;
    }
    else
    {
        device = makeReferenced<OSXSpeaker>();
    }
    device->setEngine(this);
    configureAudioDevice(*device, d, deviceId, true);
    // Widened before multiplying, so the conversion from seconds to milliseconds is done in 64
    // bits.
    device->setMaxRxMs(int64_t{_maxRxSecs} * 1000);
    applyAgc(*device, deviceId, true);

    ReferencePtr<AudioOutput> speaker = device;
    // Hardware and null devices are placed behind a front speaker, and that is what callers
    // receive. An application device is handed out directly.
    if (!d.isAdad)
    {
        auto front = makeReferenced<AbstractedSpeaker>();
        front->setEngine(this);
        // This also writes the descriptor's rate and channels, so the internal format has to be
        // set after it; in the reverse order the front would end up with the hardware format.
        configureAudioDevice(*front, d, deviceId, true);
        front->setMaxRxMs(int64_t{_maxRxSecs} * 1000);
        // The front device mixes in the internal format, which it also plays.
        front->setSamplingRate(_policy.audio.internalRate);
        front->setChannels(_policy.audio.internalChannels);
        front->setHardwareSpeaker(device.get());
        speaker = front;
    }
    // Opened on the object handed to callers, so for a hardware device the front speaker does the
    // recording.
    openAudioSaveFile(*speaker, std::to_string(deviceId), true);
    speaker->addUsage();
    // Both the pointer and the key are taken before the move below, which leaves speaker empty.
    AudioOutput* result = speaker.get();
    const uint64_t key = keyOf(*speaker);
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    _speakers[key] = std::move(speaker);
    return result;
}

// Finds an output by its exact, case-sensitive name and opens it by id, so sharing and use
// counting work as in createAudioOutput. If several share a name, the first in table order wins.
AudioOutput* Engine::createAudioOutputByName(const char* name)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    int deviceId = -1;
    {
        std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
        for (const auto& entry : _audioRegistry)
        {
            const Descriptor& d = entry.second->descriptor;
            // The null test must come before the comparison, since comparing a string with a null
            // pointer is undefined. A null name therefore matches nothing and ends in the error
            // below.
            if (d.direction == Descriptor::dirOutput && name != nullptr && d.name == name)
            {
                deviceId = d.deviceId;
                break;
            }
        }
    }
    if (deviceId < 0)
    {
        TAVRIC_LOGE(TAG, "createAudioOutputByName could not find device id for %s", name == nullptr ? "" : name);
        return nullptr;
    }
    return createAudioOutput(deviceId);
}

// Gives back one use. With two users the count drops to 1 and the speaker stays open; the next
// call brings it to 0, stops the speaker and drops the table's reference. The caller must not use
// the pointer after its own call.
void Engine::destroyAudioOutput(AudioOutput* speaker)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (speaker == nullptr)
        return;
    speaker->removeUsage();
    if (speaker->getUsageCount() >= 1)
        return;
    // Stopped while the table still holds its reference, and before the registry lock is taken.
    speaker->stop();
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    _speakers.erase(keyOf(*speaker));
}

// Follows the same steps as createAudioOutput, including the second lookup once the id is settled.
// The differences are that the device is stored without a front and that voice detection may be
// attached.
AudioInput* Engine::createAudioInput(int deviceId)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (!_policy.audio.enabled)
        return nullptr;
    if (AudioInput* open = useAlreadyOpen(_microphones, deviceId, this, "microphone"))
        return open;
    const ReferencePtr<RegistryAudioDevice> entry = chooseRegistryDevice(deviceId, false);
    if (!entry)
        return nullptr;
    const Descriptor& d = entry->descriptor;
    TAVRIC_LOGD(TAG, "{%p} createAudioInput using device id %d, h/w=\"%s\"", static_cast<void*>(this), d.deviceId,
                d.hardwareId.c_str());
    deviceId = openedIdOf(d, deviceId);
    if (AudioInput* open = useAlreadyOpen(_microphones, deviceId, this, "microphone"))
        return open;

    ReferencePtr<AudioInput> device;
    if (d.isAdad)
    {
        const int32_t instance = entry->controlCallback == nullptr
                                     ? 0
                                     : entry->controlCallback(static_cast<int16_t>(deviceId), 0, adCreate, 0);
        if (instance < 1)
        {
            TAVRIC_LOGE(TAG, "{%p} createAudioInput using device id %d could not create an instance",
                        static_cast<void*>(this), deviceId);
            return nullptr;
        }
        auto microphone = makeReferenced<ApplicationMicrophone>();
        microphone->setInstanceId(instance);
        microphone->setDeviceCtlFunc(entry->controlCallback);
        device = microphone;
    }
    else
    {
        device = makeReferenced<OSXMicrophone>();
    }
    device->setEngine(this);
    configureAudioDevice(*device, d, deviceId, false);
    const auto& audio = _policy.audio;
    if (audio.vad.enabled)
    {
        TAVRIC_LOGD(TAG, "{%p} createAudioInput using VAD for device id %d mode=%d", static_cast<void*>(this), deviceId,
                    static_cast<int>(audio.vad.mode));
        auto vad = makeReferenced<AudioUtils::Vad>();
        vad->initialize(audio.internalRate, static_cast<int>(audio.vad.mode));
        // Passes the detector's reference on to the microphone as a plain pointer;
        // destroyAudioInput fetches it again and releases it.
        device->setVad(vad.release());
    }
    else
    {
        TAVRIC_LOGD(TAG, "{%p} createAudioInput not using VAD for device id %d", static_cast<void*>(this), deviceId);
    }
    applyAgc(*device, deviceId, false);
    openAudioSaveFile(*device, std::to_string(deviceId), false);
    device->addUsage();
    AudioInput* result = device.get();
    const uint64_t key = keyOf(*device);
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    _microphones[key] = std::move(device);
    return result;
}

// Opens a file as a microphone. Nothing is looked up or shared here: two calls with the same name
// give two microphones, each with its own position in the table. The registry, gain control and
// voice detection aren't involved.
AudioInput* Engine::createAudioInput(const char* name, int loopCount)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (name == nullptr)
        return nullptr;
    auto microphone = makeReferenced<FileMicrophone>();
    microphone->setEngine(this);
    // Must be set before the key is computed, because it is what sets one file microphone apart
    // from another.
    microphone->setBaseId(++_fileMicrophoneCounter);
    const auto& audio = _policy.audio;
    microphone->setInternalFormat(audio.internalRate, audio.internalChannels);
    microphone->setSamplingRate(audio.internalRate);
    microphone->setChannels(audio.internalChannels);
    microphone->setBufferCount(0);
    microphone->setMsPerBuffer(0);
    constexpr const char* kScheme = "file://";
    const bool hasScheme = strncasecmp(name, kScheme, 7) == 0;
    microphone->setFile(hasScheme ? name + 7 : name, loopCount);
    microphone->setStreamingIntervalMs(static_cast<uint32_t>(_policy.internals.uriStreamingIntervalMs));
    microphone->setDenoise(audio.denoiseInput);
    microphone->setDenoiserSettings(audio.denoiser.mix, audio.denoiser.model.c_str(), audio.denoiser.vadGate);
    openAudioSaveFile(*microphone, std::string("'") + name + "'", false);
    microphone->addUsage();
    AudioInput* result = microphone.get();
    const uint64_t key = keyOf(*microphone);
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    _microphones[key] = std::move(microphone);
    return result;
}

// Gives back one use and, at the last, stops the microphone, releases its attached helpers and
// erases it. The helpers are held as plain pointers with a reference of their own, so they are
// released here by hand.
void Engine::destroyAudioInput(AudioInput* microphone)
{
    TAVRIC_DCHECK_ON_QUEUE(_mainQueue.get());
    if (microphone == nullptr)
        return;
    microphone->removeUsage();
    if (microphone->getUsageCount() >= 1)
        return;
    microphone->stop();
    if (AudioUtils::IAcousticEchoCanceller* aec = microphone->getAec())
    {
        // Detached before the release, so the microphone isn't left pointing at an object that may
        // be gone.
        microphone->setAec(nullptr);
        aec->__release_a_reference();
    }
    // Null for file microphones and when the policy turns voice detection off, in which case there
    // is nothing to release.
    if (AudioUtils::Vad* vad = microphone->getVad())
    {
        microphone->setVad(nullptr);
        vad->__release_a_reference();
    }
    std::lock_guard<std::recursive_mutex> guard(_audioRegistryLock);
    _microphones.erase(keyOf(*microphone));
}
