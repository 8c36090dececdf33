/*
 * Holds back calls on paced lanes and feeds them to the executor one by one, while calls on
 * unpaced lanes go straight through. submit queues a paced call and starts a drain task if the
 * lane has none; drainLane releases the front call and schedules itself again after the interval,
 * until it finds the queue empty. The mutex guards the lanes, their settings and the executor
 * pointer, and is not held while a task is submitted. An executor must be set and configure called
 * before pacing takes effect.
 */
#include "tavric/api/ApiCallPacer.h"

#include "shared/base/Logger.h"
#include "shared/runtime/TaskNames.h"

#include <utility>

namespace
{
    constexpr const char* kTag = "ApiCallPacer";
    constexpr const char* kDrainTaskName = "ApiCallPacer::drainLane";
}

ApiCallPacer::~ApiCallPacer()
{
    std::lock_guard<std::mutex> guard(_mutex);
    for (LaneState& lane : _lanes)
    {
        lane.queue.clear();
    }
}

// A value outside the enum falls back to lane 0, which is never paced, so it cannot index past the
// arrays.
size_t ApiCallPacer::indexOf(ApiCallLane lane)
{
    const auto value = static_cast<size_t>(lane);
    return value < kLaneCount ? value : 0;
}

void ApiCallPacer::setExecutor(std::shared_ptr<TaskExecutor> executor)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _executor = std::move(executor);
}

// Hands out a copy, so callers can submit without holding the mutex and the queue stays alive for
// them even if setExecutor replaces it meanwhile.
std::shared_ptr<TaskExecutor> ApiCallPacer::executor() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _executor;
}

// An interval that is not above zero leaves the lane unpaced, and a depth of 0 means the default.
// An interval of 100 with depth 0 gives 100 ms and 512 calls.
ApiCallPacer::LaneConfig ApiCallPacer::laneConfigFor(ApiCallLane lane,
                                                     const ConfigurationObjects::ApiCallPacingSettings& settings)
{
    const ConfigurationObjects::ApiCallPacingLaneSettings* source = nullptr;
    switch (lane)
    {
    case ApiCallLane::topology: source = &settings.topology; break;
    case ApiCallLane::transmission: source = &settings.transmission; break;
    case ApiCallLane::configuration: source = &settings.configuration; break;
    default: return LaneConfig{};
    }
    LaneConfig config;
    config.intervalMs = source->intervalMs > 0 ? static_cast<uint64_t>(source->intervalMs) : 0;
    config.maxQueueDepth = source->maxQueueDepth != 0 ? source->maxQueueDepth : kDefaultMaxQueueDepth;
    return config;
}

void ApiCallPacer::configure(const ConfigurationObjects::ApiCallPacingSettings& settings)
{
    static constexpr const char* kLaneNames[kLaneCount] = {"", "topology", "transmission", "configuration"};
    std::array<LaneConfig, kLaneCount> configs{};
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // Lets paced lanes accept calls again after a shutdown.
        _shutdown = false;
        for (size_t lane = 0; lane < kLaneCount; lane++)
        {
            _laneConfig[lane] = laneConfigFor(static_cast<ApiCallLane>(lane), settings);
            // A copy of the interval that isLanePaced can read without the mutex, so calls on
            // unpaced lanes skip the lane lock. It must be stored whenever _laneConfig changes.
            _laneInterval[lane].store(_laneConfig[lane].intervalMs, std::memory_order_relaxed);
        }
        configs = _laneConfig;
    }
    // Logs from the copy, outside the lock. Lane 0 is left out because it has no settings of its
    // own.
    for (size_t lane = 1; lane < kLaneCount; lane++)
    {
        if (configs[lane].intervalMs > 0)
        {
            TAVRIC_LOGI(kTag, "%s lane pacing enabled: intervalMs=%llu maxQueueDepth=%zu", kLaneNames[lane],
                        static_cast<unsigned long long>(configs[lane].intervalMs),
                        static_cast<size_t>(configs[lane].maxQueueDepth));
        }
    }
}

bool ApiCallPacer::isLanePaced(ApiCallLane lane) const
{
    const size_t index = indexOf(lane);
    return index != 0 && _laneInterval[index].load(std::memory_order_relaxed) != 0;
}

bool ApiCallPacer::submit(const char* name, ApiCallLane lane, std::function<void()> fn, int flags)
{
    std::shared_ptr<TaskExecutor> queue = executor();
    if (queue == nullptr)
    {
        return false;
    }
    const size_t index = indexOf(lane);
    if (!isLanePaced(lane))
    {
        return queue->submit(name, std::move(fn), flags);
    }

    bool wasDraining = false;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        LaneState& state = _lanes[index];
        // The depth counts calls still held back, not those already released: with a depth of 2, a
        // third call is refused while two wait.
        if (_shutdown || state.queue.size() >= _laneConfig[index].maxQueueDepth)
        {
            return false;
        }
        state.queue.push_back(PendingOp{name != nullptr ? name : "", std::move(fn), flags});
        wasDraining = state.draining;
        // Set under the same lock as the push, so of several callers only the one that found it
        // false starts a drain. A second drain on the lane would release calls at twice the rate.
        state.draining = true;
    }
    if (!wasDraining)
    {
        scheduleDrain(index);
    }
    return true;
}

void ApiCallPacer::scheduleDrain(size_t lane)
{
    std::shared_ptr<TaskExecutor> queue = executor();
    if (queue != nullptr)
    {
        // The task captures a plain pointer and does not keep the pacer alive, so the pacer has to
        // outlive the drains it has queued.
        queue->submit(kDrainTaskName, [this, lane] { drainLane(lane); });
    }
}

// With an interval of 100 ms, three calls submitted together are released at about 0, 100 and 200
// ms. One more drain at 300 ms finds the queue empty and ends the chain; a call arriving at 250 ms
// waits for that drain, which keeps the spacing even after the queue has run dry.
void ApiCallPacer::drainLane(size_t lane)
{
    std::shared_ptr<TaskExecutor> queue = executor();
    if (queue == nullptr)
    {
        return;
    }
    PendingOp op;
    uint64_t intervalMs = 0;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        LaneState& state = _lanes[lane];
        if (_shutdown)
        {
            state.draining = false;
            state.queue.clear();
            return;
        }
        if (state.queue.empty())
        {
            state.draining = false;
            return;
        }
        op = std::move(state.queue.front());
        state.queue.pop_front();
        intervalMs = _laneConfig[lane].intervalMs;
    }

    // The executor keeps a task's name pointer after the task's own captures are gone, so a
    // released call carries a name that lives for the process.
    queue->submit(TaskNames::keep(op.name.c_str()), std::move(op.fn), op.flags);

    if (intervalMs > 0)
    {
        if (!queue->submitDelayed(kDrainTaskName, intervalMs, [this, lane] { drainLane(lane); }))
        {
            TAVRIC_LOGW(kTag, "submitDelayed failed for lane %u; draining immediately", static_cast<unsigned>(lane));
            // Without this the lane would stay marked as draining with no drain to come, and later
            // calls would only pile up. Losing the gap once is the lesser harm.
            scheduleDrain(lane);
        }
    }
    else
    {
        // The interval was set to 0 while calls were waiting, so the rest is released without
        // gaps.
        scheduleDrain(lane);
    }
}

void ApiCallPacer::shutdown()
{
    std::lock_guard<std::mutex> guard(_mutex);
    _shutdown = true;
    for (LaneState& state : _lanes)
    {
        state.queue.clear();
        state.draining = false;
    }
}
