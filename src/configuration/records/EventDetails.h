/*
 * Holds what a group or bridge operation reports to the application, and the settings of a bridge.
 * The detail types are plain records: the caller sets the id, status and other members, then calls
 * serializeWrapped, which names the kind of detail in the text it returns. That name matters
 * because the status enums reuse numbers: -6 is csCryptoFailure for a group's creation,
 * rcGroupNotFound for a reconfiguration and tsPriorityTooLow for a transmission. Bridge is filled
 * by deserialize instead.
 */
#pragma once

// Outcome details of group and bridge operations, written for the
// application's events, and the bridge configuration it hands in.

#include "configuration/base/ConfigurationObjectBase.h"
#include "configuration/group/GroupModelRules.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{
    class GroupCreationDetail : public ConfigurationObjectBase
    {
    public:
        // Failures are negative, and a fresh record stays at 0 until a result is set. The numbers
        // -4 and -10 are unused here, so a status cannot be used as a dense index.
        enum CreationStatus_t : int32_t
        {
            csUndefined = 0,
            csOk = 1,
            csNoConfiguration = -1,
            csConflictingNexhubSettings = -2,
            csAlreadyExists = -3,
            csInvalidConfiguration = -5,
            csCryptoFailure = -6,
            csAudioInputFailure = -7,
            csAudioOutputFailure = -8,
            csUnsupportedEncoder = -9,
            csInvalidAppTransport = -11,
            csAudioInputDeviceNotFound = -12,
            csAudioOutputDeviceNotFound = -13
        };

        std::string serializeWrapped(int indent = -1) const;

        std::string id;
        CreationStatus_t status = csUndefined;
    };

    void to_json(Json& j, const GroupCreationDetail& p);

    class GroupReconfigurationDetail : public ConfigurationObjectBase
    {
    public:
        // Numbered apart from CreationStatus_t: -3 is rcInvalidConfiguration here but
        // csAlreadyExists there. -1 and -2 are unused.
        enum ReconfigurationStatus_t : int32_t
        {
            rcUndefined = 0,
            rcOk = 1,
            rcInvalidConfiguration = -3,
            rcAudioInputFailure = -4,
            rcAudioOutputFailure = -5,
            rcGroupNotFound = -6,
            rcInputChangeWhileTransmitting = -7,
            rcAudioNotEnabled = -8,
            rcNotAnAudioGroup = -9
        };

        std::string serializeWrapped(int indent = -1) const;

        std::string id;
        ReconfigurationStatus_t status = rcUndefined;
    };

    void to_json(Json& j, const GroupReconfigurationDetail& p);

    class GroupTxDetail : public ConfigurationObjectBase
    {
    public:
        // Two values are positive, tsStarted and tsEnded, so a test for success must be "above
        // zero" and not "equal to 1". The failures run from -1 to -13 without a gap.
        enum TxStatus_t : int32_t
        {
            tsUndefined = 0,
            tsStarted = 1,
            tsEnded = 2,
            tsNotAnAudioGroup = -1,
            tsNotJoined = -2,
            tsNotConnected = -3,
            tsAlreadyTransmitting = -4,
            tsInvalidParameters = -5,
            tsPriorityTooLow = -6,
            tsOthersActive = -7,
            tsAudioSourceFailure = -8,
            tsGroupNotFound = -9,
            tsAudioUriFailure = -10,
            tsNotMultistreamBridge = -11,
            tsBridgingSource = -12,
            tsNotTransmitting = -13
        };

        std::string serializeWrapped(int indent = -1) const;

        std::string id;
        TxStatus_t status = tsUndefined;
        int32_t localPriority = 0;
        int32_t remotePriority = 0;        // written only with tsPriorityTooLow
        int64_t nonFdxMsHangRemaining = 0; // written only with tsOthersActive
        uint32_t txId = 0;
    };

    void to_json(Json& j, const GroupTxDetail& p);

    class GroupConnectionDetail : public ConfigurationObjectBase
    {
    public:
        enum ConnectionType_t : uint32_t
        {
            cnUndefined = 0,
            cnDirect = 1,
            cnNexhub = 2
        };

        // Name of a relay stream's disconnect reason 0 to 4; "" for any other number.
        static const char* disconnectReasonName(int reason);

        std::string serializeWrapped(int indent = -1) const;

        std::string id;
        ConnectionType_t connectionType = cnUndefined;
        std::string peer; // relay peer text comes from the wire: fill it through validUtf8FromWire
        bool asFailover = false;
        // Written as it stands. to_json does not call disconnectReasonName, so whoever fills the
        // record turns a reason number into text first.
        std::string reason;
    };

    void to_json(Json& j, const GroupConnectionDetail& p);

    class BridgeCreationDetail : public ConfigurationObjectBase
    {
    public:
        // Agrees with the group's creation enum on 0, 1, -1, -3 and -5, but parts from it at -6,
        // which is csInsufficientGroups here. Do not convert between the two.
        enum CreationStatus_t : int32_t
        {
            csUndefined = 0,
            csOk = 1,
            csNoConfiguration = -1,
            csAlreadyExists = -3,
            csInvalidConfiguration = -5,
            csInsufficientGroups = -6,
            csTooManyGroups = -7,
            csDuplicateGroup = -8,
            csLocalLoop = -9
        };

        std::string serializeWrapped(int indent = -1) const;

        std::string id;
        CreationStatus_t status = csUndefined;
    };

    void to_json(Json& j, const BridgeCreationDetail& p);

    // The configuration of one bridge. Read only.
    class Bridge : public ConfigurationObjectBase
    {
    public:
        void clear();

        // Returns false with the members untouched when the text does not parse.
        bool deserialize(const char* text);

        std::string id;
        std::string name;
        std::vector<std::string> groups;
        // The default true for enabled and active stands here, in clear() and in deserialize();
        // change the three together, or a new, a cleared and a read bridge will differ.
        bool enabled = true;
        bool active = true;
    };
}
