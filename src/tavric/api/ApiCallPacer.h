#pragma once

// Spaces engine calls of one kind on "apiCallQ": a paced lane releases its calls one at a time,
// at least its interval apart, and holds back at most a fixed number; other lanes pass calls on.

#include "configuration/policy/EnginePolicyInternals.h"
#include "shared/runtime/TaskExecutor.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

enum class ApiCallLane : uint8_t
{
    none = 0,
    topology = 1,
    transmission = 2,
    configuration = 3
};

class ApiCallPacer
{
public:
    struct LaneConfig
    {
        uint64_t intervalMs = 0;
        uint64_t maxQueueDepth = kDefaultMaxQueueDepth;
    };

    struct PendingOp
    {
        std::string name;
        std::function<void()> fn;
        int flags = 0;
    };

    static constexpr uint64_t kDefaultMaxQueueDepth = 512;
    static constexpr size_t kLaneCount = 4;

    ApiCallPacer() = default;
    ~ApiCallPacer();
    ApiCallPacer(const ApiCallPacer&) = delete;
    ApiCallPacer& operator=(const ApiCallPacer&) = delete;

    // The pacer keeps the queue alive while it may submit to it; null lets it go.
    void setExecutor(std::shared_ptr<TaskExecutor> executor);
    void configure(const ConfigurationObjects::ApiCallPacingSettings& settings);
    static LaneConfig laneConfigFor(ApiCallLane lane, const ConfigurationObjects::ApiCallPacingSettings& settings);

    // False when the call was refused and will never run.
    bool submit(const char* name, ApiCallLane lane, std::function<void()> fn, int flags);
    bool isLanePaced(ApiCallLane lane) const;
    // Drops every held-back call unrun; paced lanes refuse until the next configure.
    void shutdown();

private:
    struct LaneState
    {
        std::deque<PendingOp> queue;
        bool draining = false;
    };

    static size_t indexOf(ApiCallLane lane);
    std::shared_ptr<TaskExecutor> executor() const;
    void scheduleDrain(size_t lane);
    void drainLane(size_t lane);

    mutable std::mutex _mutex;
    std::shared_ptr<TaskExecutor> _executor;
    std::array<LaneConfig, kLaneCount> _laneConfig{};
    std::array<std::atomic<uint64_t>, kLaneCount> _laneInterval{};
    std::array<LaneState, kLaneCount> _lanes;
    bool _shutdown = false;
};
