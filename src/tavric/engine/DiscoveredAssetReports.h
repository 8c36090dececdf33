#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

// What discovery reports of its assets, waiting for "engineMainQ" to take it in turns. Reports of
// one asset are folded into one entry, whatever their number, so what waits is bounded by the
// assets discovery knows, not by how fast devices announce, send documents or leave; the entries
// are taken in the order of their first report. Any thread adds; the engine's queue takes.
class DiscoveredAssetReports
{
public:
    enum class Report
    {
        discovered,
        rediscovered,
        undiscovered
    };

    // What became of one asset since it was last taken.
    struct Change
    {
        std::string id;
        bool left = false;    // it was undiscovered
        std::string leftJson; // what it was undiscovered with
        bool present = false; // it is there now, as `json` says
        std::string json;
    };

    // True when no turn is due yet: the caller schedules one.
    bool add(const char* id, const char* json, Report report);
    // The entry reported first, if any.
    bool take(Change& change);
    // Ends a turn: true while entries remain, so that the caller schedules the next turn.
    bool endTurn();
    void clear();
    // Whether a turn is due (scheduled, or running).
    bool turnDue();

private:
    std::mutex _lock;
    std::unordered_map<std::string, Change> _waiting;
    std::deque<std::string> _order;
    bool _turnDue = false;
};
