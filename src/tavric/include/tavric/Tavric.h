#ifndef TAVRIC_TAVRIC_H
#define TAVRIC_TAVRIC_H

/*
 * The programming interface of the Tavric engine library (libtavric).
 *
 * Every function may be called from any thread. Functions that hand work to the engine copy
 * their arguments, queue the work and return at once; the outcome arrives later as an event of
 * the callback table, delivered one at a time on the library's notification thread.
 * tavricInitialize, tavricStart and tavricShutdown block until their work has run: never call
 * them from a callback.
 *
 * Text results point into a per-thread buffer that stays valid until the next text-returning
 * call on the same thread; never free them. A null text argument is taken as "".
 */

#include <stddef.h>
#include <stdint.h>

/* The functions libtavric exports; the rest of the library stays hidden. */
#if defined(__GNUC__)
#define TAVRIC_EXPORT __attribute__((visibility("default")))
#else
#define TAVRIC_EXPORT
#endif

#ifdef __cplusplus
extern "C"
{
#endif

/* Result codes. */
#define TAVRIC_RESULT_OK 0
#define TAVRIC_RESULT_INVALID_PARAMETERS -1
#define TAVRIC_RESULT_NOT_INITIALIZED -2
#define TAVRIC_RESULT_ALREADY_INITIALIZED -3
#define TAVRIC_RESULT_GENERAL_FAILURE -4
#define TAVRIC_RESULT_NOT_STARTED -5
#define TAVRIC_RESULT_ALREADY_STARTED -6
#define TAVRIC_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED -8
#define TAVRIC_RESULT_HIGH_RES_TIMER_ALREADY_EXISTS -9

/* Log levels of tavricSetLogLevel, tavricLogMsg and the logging hook. */
#define TAVRIC_LOG_LEVEL_FATAL 0
#define TAVRIC_LOG_LEVEL_ERROR 1
#define TAVRIC_LOG_LEVEL_WARNING 2
#define TAVRIC_LOG_LEVEL_INFO 3
#define TAVRIC_LOG_LEVEL_DEBUG 4

/* Platform change names for tavricPlatformNotifyChanges (a JSON array of these). */
#define TAVRIC_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE "TAVRIC_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE"
#define TAVRIC_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE "TAVRIC_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE"
#define TAVRIC_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE "TAVRIC_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE"
#define TAVRIC_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE "TAVRIC_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE"

    /*
 * The application's callback table: 70 slots in this fixed order. A null slot is not called.
 * The last text of every callback (detailJson) is never null: an event without detail gives "".
 * Pointers are valid only until the callback returns. Reserved slots are never called.
 */
    typedef struct TavricEvents_t
    {
        void (*onEngineStarted)(const char* detailJson);                                    /* 0 */
        void (*onEngineStopped)(const char* detailJson);                                    /* 1 */
        void (*onNhLeafPausingConnectionAttempt)(const char* host, const char* detailJson); /* 2 */
        void (*onNhLeafConnecting)(const char* host, const char* detailJson);               /* 3 */
        void (*onNhLeafConnected)(const char* host, const char* detailJson);                /* 4 */
        void (*onNhLeafDisconnected)(const char* host, const char* detailJson);             /* 5 */
        void (*onNhLeafRoundtripReport)(const char* host, uint32_t rtMs, uint32_t rating,
                                        const char* detailJson);                                                /* 6 */
        void (*onGroupCreated)(const char* groupId, const char* detailJson);                                    /* 7 */
        void (*onGroupCreateFailed)(const char* groupId, const char* detailJson);                               /* 8 */
        void (*onGroupDeleted)(const char* groupId, const char* detailJson);                                    /* 9 */
        void (*onGroupConnected)(const char* groupId, const char* detailJson);                                  /* 10 */
        void (*onGroupConnectFailed)(const char* groupId, const char* detailJson);                              /* 11 */
        void (*onGroupDisconnected)(const char* groupId, const char* detailJson);                               /* 12 */
        void (*onGroupJoined)(const char* groupId, const char* detailJson);                                     /* 13 */
        void (*onGroupJoinFailed)(const char* groupId, const char* detailJson);                                 /* 14 */
        void (*onGroupLeft)(const char* groupId, const char* detailJson);                                       /* 15 */
        void (*onGroupMembershipCountChanged)(const char* groupId, size_t count, const char* detailJson);       /* 16 */
        void (*onGroupNodeDiscovered)(const char* groupId, const char* nodeJson, const char* detailJson);       /* 17 */
        void (*onGroupNodeRediscovered)(const char* groupId, const char* nodeJson, const char* detailJson);     /* 18 */
        void (*onGroupNodeUndiscovered)(const char* groupId, const char* nodeJson, const char* detailJson);     /* 19 */
        void (*onGroupRxStarted)(const char* groupId, const char* detailJson);                                  /* 20 */
        void (*onGroupRxEnded)(const char* groupId, const char* detailJson);                                    /* 21 */
        void (*onGroupRxSpeakersChanged)(const char* groupId, const char* talkersJson, const char* detailJson); /* 22 */
        void (*onGroupRxMuted)(const char* groupId, const char* detailJson);                                    /* 23 */
        void (*onGroupRxUnmuted)(const char* groupId, const char* detailJson);                                  /* 24 */
        void (*onGroupTxStarted)(const char* groupId, const char* detailJson);                                  /* 25 */
        void (*onGroupTxEnded)(const char* groupId, const char* detailJson);                                    /* 26 */
        void (*onGroupTxFailed)(const char* groupId, const char* detailJson);                                   /* 27 */
        void (*onGroupTxUsurpedByPriority)(const char* groupId, const char* detailJson);                        /* 28 */
        void (*onGroupMaxTxTimeExceeded)(const char* groupId, const char* detailJson);                          /* 29 */
        void (*onGroupTxMuted)(const char* groupId, const char* detailJson);                                    /* 30 */
        void (*onGroupTxUnmuted)(const char* groupId, const char* detailJson);                                  /* 31 */
        void (*onGroupAssetDiscovered)(const char* assetId, const char* assetJson, const char* detailJson);     /* 32 */
        void (*onGroupAssetRediscovered)(const char* assetId, const char* assetJson, const char* detailJson);   /* 33 */
        void (*onGroupAssetUndiscovered)(const char* assetId, const char* assetJson, const char* detailJson);   /* 34 */
        void (*reserved35)(void);                                                                               /* 35 */
        void (*reserved36)(void);                                                                               /* 36 */
        void (*reserved37)(void);                                                                               /* 37 */
        void (*onGroupBlobSent)(const char* groupId, const char* detailJson);                                   /* 38 */
        void (*onGroupBlobSendFailed)(const char* groupId, const char* detailJson);                             /* 39 */
        void (*onGroupBlobReceived)(const char* groupId, const char* blobInfoJson, const uint8_t* bytes, size_t size,
                                    const char* detailJson);                       /* 40 */
        void (*onGroupRtpSent)(const char* groupId, const char* detailJson);       /* 41 */
        void (*onGroupRtpSendFailed)(const char* groupId, const char* detailJson); /* 42 */
        void (*onGroupRtpReceived)(const char* groupId, const char* rtpHeaderJson, const uint8_t* bytes, size_t size,
                                   const char* detailJson);                        /* 43 */
        void (*onGroupRawSent)(const char* groupId, const char* detailJson);       /* 44 */
        void (*onGroupRawSendFailed)(const char* groupId, const char* detailJson); /* 45 */
        void (*onGroupRawReceived)(const char* groupId, const uint8_t* bytes, size_t size,
                                   const char* detailJson); /* 46 */
        void (*onGroupTimelineEventStarted)(const char* groupId, const char* timelineEventJson,
                                            const char* detailJson); /* 47 */
        void (*onGroupTimelineEventUpdated)(const char* groupId, const char* timelineEventJson,
                                            const char* detailJson); /* 48 */
        void (*onGroupTimelineEventEnded)(const char* groupId, const char* timelineEventJson,
                                          const char* detailJson);                                           /* 49 */
        void (*onGroupTimelineReport)(const char* groupId, const char* reportJson, const char* detailJson);  /* 50 */
        void (*onGroupTimelineReportFailed)(const char* groupId, const char* detailJson);                    /* 51 */
        void (*onGroupTimelineGroomed)(const char* groupId, const char* reportJson, const char* detailJson); /* 52 */
        void (*onGroupHealthReport)(const char* groupId, const char* reportJson, const char* detailJson);    /* 53 */
        void (*onGroupHealthReportFailed)(const char* groupId, const char* detailJson);                      /* 54 */
        void (*onBridgeCreated)(const char* bridgeId, const char* detailJson);                               /* 55 */
        void (*onBridgeCreateFailed)(const char* bridgeId, const char* detailJson);                          /* 56 */
        void (*onBridgeDeleted)(const char* bridgeId, const char* detailJson);                               /* 57 */
        void (*onGroupStatsReport)(const char* groupId, const char* reportJson, const char* detailJson);     /* 58 */
        void (*onGroupStatsReportFailed)(const char* groupId, const char* detailJson);                       /* 59 */
        void (*onGroupRxVolumeChanged)(const char* groupId, int16_t left, int16_t right,
                                       const char* detailJson);                                   /* 60 */
        void (*onGroupRxDtmf)(const char* groupId, const char* dtmfJson, const char* detailJson); /* 61 */
        void (*onEngineAudioDevicesRefreshed)(const char* detailJson);                            /* 62 */
        void (*onGroupReconfigured)(const char* groupId, const char* detailJson);                 /* 63 */
        void (*onGroupReconfigurationFailed)(const char* groupId, const char* detailJson);        /* 64 */
        void (*reserved65)(void);                                                                 /* 65 */
        void (*reserved66)(void);                                                                 /* 66 */
        void (*reserved67)(void);                                                                 /* 67 */
        void (*onEngineGroupByGroupPcmPowerLevels)(const char* detailJson);                       /* 68 */
        void (*onEngineAudioDeviceEvent)(const char* detailJson);                                 /* 69 */
    } TavricEvents_t;

    /* What the engine asks of an application network device through its control function. */
    typedef enum TavricNetworkDeviceCtlOp_t
    {
        ndStart = 0,        /* start the device; 0 means started */
        ndStop = 1,         /* stop the device */
        ndSendDatagram = 2, /* p1 datagram address, p2 its size, p3 wait in ms (0) */
        ndRecvDatagram = 3  /* p1 buffer address, p2 its capacity, p3 wait in ms; result: bytes received */
    } TavricNetworkDeviceCtlOp_t;

    /*
 * An application network device's control function: (device id, operation, parameters JSON,
 * p1 to p5). ndStart, ndStop and ndSendDatagram are called on the engine's main queue
 * ("engineMainQ"), ndRecvDatagram on the transport's reader "appTransRdr"; a stop waits for the
 * receive in progress. The main queue's watchdog ends the process when one of its tasks runs past
 * the policy's hangDetectionMs (2000 ms): return within milliseconds (queue a send rather than
 * wait for it) and end a receive within its wait. A call on the main queue longer than 100 ms is
 * logged as a warning.
 */
    typedef int (*TavricNetworkDeviceCtl_t)(int16_t deviceId, TavricNetworkDeviceCtlOp_t op, const char* json,
                                            uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4, uintptr_t p5);

    /* Receives every log line (whole, formatted) on the notification thread while installed. At most
     * 4096 lines (4 MiB) wait for a hook that is slower than the logging; more are dropped and one
     * line in their place says how many ("Logger failed to submit the i/o task: N lines dropped").
     * tavricStop and tavricShutdown drop the lines still waiting. */
    typedef void (*TavricLoggingHook_t)(int level, const char* tag, const char* message);

    /* Lifecycle.
     * tavricStop drops the events still waiting for the application and deletes every group. What
     * the stop raises itself (each group's deletion and the like) reaches an application that keeps
     * pace; what it has not heard 1000 ms after the engine has stopped is dropped with one log
     * line, and onEngineStopped, which always comes last, stands for it: after it no group, bridge
     * or relay link is left. tavricShutdown waits for the application's code on the notification
     * thread (the callback or log hook it is in, then onEngineStopped) at most 2000 ms; a thread
     * still in it then is left to return on its own, and nothing more is delivered on it. */
    TAVRIC_EXPORT int tavricInitialize(const char* enginePolicyJson, const char* userIdentityJson,
                                       const char* tempStoragePath);
    TAVRIC_EXPORT int tavricStart(void);
    TAVRIC_EXPORT int tavricStop(void);
    TAVRIC_EXPORT int tavricShutdown(void);
    TAVRIC_EXPORT int tavricEnableWatchdog(int enable);
    TAVRIC_EXPORT int tavricPlatformNotifyChanges(const char* changesJson);
    TAVRIC_EXPORT int tavricEnableNotifications(int enable);

    /* Callback table: copied whole; may be called at any time. A null table is refused with -1. */
    TAVRIC_EXPORT int tavricRegisterEventCallbacks(const TavricEvents_t* events);

    /* Logging. */
    TAVRIC_EXPORT int tavricSetLoggingOutputOverride(TavricLoggingHook_t hook);
    TAVRIC_EXPORT int tavricSetLogLevel(int level);
    TAVRIC_EXPORT int tavricSetLogTagExtension(const char* extension);
    TAVRIC_EXPORT int tavricEnableSyslog(int enable);
    TAVRIC_EXPORT int tavricLogMsg(int level, const char* tag, const char* message);
    TAVRIC_EXPORT void* tavricGetLoggerNative(void);

    /* Engine calls: 0 means handed over; the outcome arrives as an event. */
    TAVRIC_EXPORT int tavricRefreshAudioDevices(void);
    TAVRIC_EXPORT int tavricCreateGroup(const char* groupJson);
    TAVRIC_EXPORT int tavricDeleteGroup(const char* id);
    TAVRIC_EXPORT int tavricJoinGroup(const char* id);
    TAVRIC_EXPORT int tavricLeaveGroup(const char* id);
    TAVRIC_EXPORT int tavricBeginGroupTx(const char* id, int txPriority, uint32_t txFlags);
    TAVRIC_EXPORT int tavricBeginGroupTxAdvanced(const char* id, const char* txParamsJson);
    TAVRIC_EXPORT int tavricEndGroupTx(const char* id);
    TAVRIC_EXPORT int tavricSetGroupRxTag(const char* id, uint16_t tag);
    TAVRIC_EXPORT int tavricMuteGroupRx(const char* id);
    TAVRIC_EXPORT int tavricUnmuteGroupRx(const char* id);
    TAVRIC_EXPORT int tavricMuteGroupTx(const char* id);
    TAVRIC_EXPORT int tavricUnmuteGroupTx(const char* id);
    TAVRIC_EXPORT int tavricSetGroupRxVolume(const char* id, int left, int right);
    TAVRIC_EXPORT int tavricSetGroupRules(const char* id, const char* rulesJson);
    TAVRIC_EXPORT int tavricUpdatePresenceDescriptor(const char* id, const char* descriptorJson, int forceBeacon);
    TAVRIC_EXPORT int tavricSendGroupBlob(const char* id, const uint8_t* blob, size_t size, const char* blobInfoJson);
    TAVRIC_EXPORT int tavricSendGroupRtp(const char* id, const uint8_t* payload, size_t size,
                                         const char* rtpHeaderJson);
    TAVRIC_EXPORT int tavricSendGroupRaw(const char* id, const uint8_t* raw, size_t size, const char* json);
    TAVRIC_EXPORT int tavricRegisterGroupRtpHandler(const char* id, uint16_t payloadId);
    TAVRIC_EXPORT int tavricUnregisterGroupRtpHandler(const char* id, uint16_t payloadId);
    TAVRIC_EXPORT int tavricPlatformServiceDiscovered(const char* id, const char* serviceJson);
    TAVRIC_EXPORT int tavricPlatformServiceRediscovered(const char* id, const char* serviceJson);
    TAVRIC_EXPORT int tavricPlatformServiceUndiscovered(const char* id);
    TAVRIC_EXPORT int tavricQueryGroupTimeline(const char* id, const char* queryJson);
    TAVRIC_EXPORT int tavricQueryGroupHealth(const char* id);
    TAVRIC_EXPORT int tavricQueryGroupStats(const char* id);
    TAVRIC_EXPORT int tavricSetMissionId(const char* missionId);
    // A mission document derived from the pass phrase and the engine's certificate and key; ""
    // before tavricInitialize or on failure. Waits for the engine; never call it from a callback.
    TAVRIC_EXPORT const char* tavricGenerateMission(const char* passphrase, int audioGroupCount, const char* nexhubHost,
                                                    const char* missionName);
    // The same with the certificate and key of a store element (empty element: the one tagged
    // "-enginedefault"); an empty store file name uses the engine's own.
    TAVRIC_EXPORT const char* tavricGenerateMissionUsingCertStore(const char* passphrase, int audioGroupCount,
                                                                  const char* nexhubHost, const char* missionName,
                                                                  const char* certStoreFileName,
                                                                  const char* certStorePasswordHex,
                                                                  const char* certStoreElement);
    TAVRIC_EXPORT int tavricCreateBridge(const char* bridgeJson);
    TAVRIC_EXPORT int tavricDeleteBridge(const char* id);
    TAVRIC_EXPORT int tavricAddGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* blob,
                                                  size_t size);
    TAVRIC_EXPORT int tavricUpdateGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* blob,
                                                     size_t size);
    TAVRIC_EXPORT int tavricDeleteGroupTimelineEvent(const char* id, const char* eventId);
    TAVRIC_EXPORT int tavricReconfigureGroup(const char* id, const char* groupJson);
    TAVRIC_EXPORT int tavricBeginFileRecording(const char* requestJson);
    TAVRIC_EXPORT int tavricEndFileRecording(const char* id);
    TAVRIC_EXPORT int tavricBeginGroupPcmPowerTracking(const char* id);
    TAVRIC_EXPORT int tavricEndGroupPcmPowerTracking(const char* id);

    /*
 * Application network devices, run on the caller's thread. A group whose appTransport id equals
 * a device's name (any letter case) sends and receives through that device. Register returns
 * the device id (1 or more), or -2 before initialization or for an unreadable descriptor.
 */
    TAVRIC_EXPORT int tavricNetworkDeviceRegister(const char* descriptorJson, TavricNetworkDeviceCtl_t ctl);
    TAVRIC_EXPORT int tavricNetworkDeviceUnregister(int16_t deviceId);

    /*
 * Version, interfaces, application audio devices and the application timer. These run on the
 * caller's thread and use no queue of the interface.
 */

    /* What the engine asks of an application audio device through its control function. */
    typedef enum TavricAudioDeviceCtlOp_t
    {
        adCreate = 1,  /* make an instance (instance id 0); result: the new instance id, below 1 a failure */
        adDestroy = 2, /* the instance goes, after its stop */
        adStart = 3,   /* start the instance; 0 means started */
        adStop = 4     /* stop the instance: once after each adStart (once before adDestroy if never started) */
    } TavricAudioDeviceCtlOp_t;

    /*
 * An application audio device's control function: (device id, instance id, operation, parameter,
 * always 0). Called directly on the engine's threads ("engineMainQ"), never on the notification
 * thread. Return within milliseconds: the main queue's watchdog ends the process when one of its
 * tasks runs past the policy's hangDetectionMs (2000 ms).
 */
    typedef int (*TavricAudioDeviceCtl_t)(int16_t deviceId, int16_t instanceId, TavricAudioDeviceCtlOp_t op,
                                          uintptr_t parameter);

    /*
 * The application timer: phase 1 before a tick, 2 the tick, 3 after it; runs on "engineMainQ", so
 * return within milliseconds.
 */
    typedef void (*TavricHighResTimerCallback_t)(uint32_t phase, uint64_t value);

    /* "1.264.9118", a constant text; needs no initialization. */
    TAVRIC_EXPORT const char* tavricGetVersion(void);
    /* -1 when the first text is null or empty or the second null; otherwise -4: nothing is validated here. */
    TAVRIC_EXPORT int tavricValidateConfiguration(const char* configurationJson, const char* schema);
    /* {"list":[...]}: one entry per address of each network interface; needs no initialization. */
    TAVRIC_EXPORT const char* tavricGetNetworkInterfaceDevices(void);
    /* The engine's audio device registry as {"list":[...]} in ascending id order; "" before initialization. */
    TAVRIC_EXPORT const char* tavricGetAudioDevices(void);
    /* Always "". */
    TAVRIC_EXPORT const char* tavricGetHardwareReport(void);

    /*
 * Application audio devices. Their samples are in the engine's format, the policy's
 * audio.internalRate and audio.internalChannels (16000 Hz stereo by default), both ways and
 * unconverted. Register returns the device id (1 or more), or -2 before initialization, for a
 * descriptor refused (rate other than 8000 or 16000 Hz, channels other than 1 or 2, direction other
 * than 1 input or 2 output, or a rate and channels other than the engine's) or without a control
 * function.
 */
    TAVRIC_EXPORT int tavricAudioDeviceRegister(const char* descriptorJson, TavricAudioDeviceCtl_t ctl);
    TAVRIC_EXPORT int tavricAudioDeviceUnregister(int16_t deviceId);
    /*
 * Hands captured samples to an input instance: the id tavricAudioDeviceRegister returned and the
 * instance id the control function's adCreate returned. 0 queued; -1 no buffer (or null samples
 * with a count); -5 when there is no such instance.
 */
    TAVRIC_EXPORT int tavricAudioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples,
                                                   size_t count);
    /*
 * Mixes an output instance's audio into samples and returns the samples written: whole frames of
 * the engine's format, at most 32767 (32766 in stereo), so a read never ends between a left and a
 * right sample; 0 for a capacity below one frame; 0 at once when the instance is not running; -5
 * when there is no such instance; -1 for null samples with a capacity. A read does not wait for a
 * mix at the engine's pace: it waits only for the mix it asks "engineMainQ" for, which holds what
 * the talkers have at that moment (silence where they have none). The caller is the clock: read as
 * much as you play, when you play it (20 ms of samples every 20 ms, say); a loop that reads
 * without pause gets mix after mix at once. Read from a thread of your own: on the engine's
 * threads it returns 0. Reads of several threads take turns. A read returns only once the engine
 * has finished with its samples, so they may be freed then; a stop ends a waiting read with 0
 * before adStop is called.
 */
    TAVRIC_EXPORT int tavricAudioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* samples,
                                                  size_t capacity);

    /*
 * One application timer per process, ticked by the started engine every intervalMs; it keeps
 * ticking across tavricStop and tavricStart. -9 while one is registered; an interval of 0 or a
 * null callback unregisters. Once unregister returns, the callback is not called again.
 */
    TAVRIC_EXPORT int tavricRegisterForHighResolutionTimerNative(uint32_t intervalMs,
                                                                 TavricHighResTimerCallback_t callback);
    TAVRIC_EXPORT int tavricUnregisterFromHighResolutionTimerNative(void);

    /* Certificate store: synchronous, no initialization needed. 0 or -4; texts "" on failure. */
    TAVRIC_EXPORT int tavricCreateCertStore(const char* fileName, const char* passwordHex);
    TAVRIC_EXPORT int tavricOpenCertStore(const char* fileName, const char* passwordHex);
    TAVRIC_EXPORT int tavricSetCertStore(const void* image, size_t length, const char* passwordHex);
    TAVRIC_EXPORT int tavricCloseCertStore(void);
    TAVRIC_EXPORT const char* tavricGetCertStoreDescriptor(void);
    TAVRIC_EXPORT const char* tavricQueryCertStoreContents(const char* fileName, const char* passwordHex);
    TAVRIC_EXPORT int tavricSetCertStoreCertificatePem(const char* id, const char* certificatePem,
                                                       const char* privateKeyPem, const char* tags);
    TAVRIC_EXPORT int tavricSetCertStoreCertificateP12(const char* id, const void* p12, size_t length,
                                                       const char* password, const char* tags);
    TAVRIC_EXPORT int tavricSetCertStoreCertificateTags(const char* id, const char* tags);
    TAVRIC_EXPORT int tavricDeleteCertStoreCertificate(const char* id);
    TAVRIC_EXPORT const char* tavricGetCertStoreCertificatePem(const char* id);
    TAVRIC_EXPORT int tavricImportCertStoreElementFromCertStore(const char* destinationId, const char* sourceId,
                                                                const char* sourceFileName,
                                                                const char* sourcePasswordHex, const char* tags);
    TAVRIC_EXPORT const char* tavricGetCertificateDescriptorFromPem(const char* pem);
    TAVRIC_EXPORT const char* tavricGetArrayOfCertificateDescriptorsFromPem(const char* pem);

    /*
 * Crypto, signatures, signed WAVE files and FIPS: synchronous, no initialization needed.
 *
 * tavricEncrypt writes a random IV and the AES-256-CBC ciphertext of the bytes under a key
 * derived from the hex password: count + 32 bytes of room at out suffice. tavricDecrypt writes at
 * most count bytes. Both return the bytes written, or -4 (bad password, too short or damaged
 * input, or a null pointer with a non-zero count). The format has no integrity tag.
 *
 * tavricGenerateSignature signs with {"certificate","key"} (PEM, "@certstore://<id>",
 * "@file://<path>" or "@<path>") and returns {"certificate","signature"} with the certificate as
 * PEM and the signature as hex, or "". tavricVerifySignature gives 0 when the signature matches
 * the certificate it carries, -4 when not, -1 for unreadable JSON or an unusable certificate.
 * It checks that the carried certificate made the signature, not who the signer is: compare
 * the certificate (or its fingerprint, tavricGetCertificateDescriptorFromPem) with one you
 * trust, or pass "@certstore://<trusted id>" as the certificate. Files named in the JSON are
 * read only when they are regular files of at most 1 MiB.
 *
 * tavricVerifyRiff gives 0 when a WAVE file's signature matches the certificate it carries;
 * tavricGetRiffDescriptor describes the file ({"file","verified",...}), never "".
 *
 * tavricSetFipsCrypto switches the process's crypto to a FIPS provider, once per process: 0, -1
 * for unreadable settings, -4 on failure or a second call. tavricIsCryptoFipsValidated: 1 or 0.
 */
    TAVRIC_EXPORT int tavricEncrypt(const uint8_t* clear, size_t count, uint8_t* out, const char* passwordHex);
    TAVRIC_EXPORT int tavricDecrypt(const uint8_t* encrypted, size_t count, uint8_t* out, const char* passwordHex);
    TAVRIC_EXPORT const char* tavricGenerateSignature(const uint8_t* data, size_t count, const char* certificateJson);
    TAVRIC_EXPORT int tavricVerifySignature(const uint8_t* data, size_t count, const char* signatureJson);
    TAVRIC_EXPORT int tavricVerifyRiff(const char* fileName);
    TAVRIC_EXPORT const char* tavricGetRiffDescriptor(const char* fileName);
    TAVRIC_EXPORT int tavricSetFipsCrypto(const char* settingsJson);
    TAVRIC_EXPORT int tavricIsCryptoFipsValidated(void);

#ifdef __cplusplus
}
#endif

#endif
