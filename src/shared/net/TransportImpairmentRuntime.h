#pragma once

// A table of per-transport loss, jitter and error settings in a file that every process maps,
// so that a test tool can impair a running engine's traffic. A transport's effective value is
// the largest of its own setting, the entry of its name and the wildcard entry "*".
namespace TransportImpairmentRuntime
{
    enum Dir
    {
        Receive = 0,
        Transmit = 1
    };

    // Attaches the table once per process (ZQV_IMPAIR_PATH, else "/tmp/zqv-transport-impair");
    // a failed attach is tried again, environment included, by the next call.
    bool ensureAttached();
    // "" when the table cannot be attached.
    const char* tablePath();

    int effectiveLossPercentage(int configured, Dir dir, const char* name);
    int effectiveLossPercentage(int configured, Dir dir, const char* name, const char* otherName);
    int effectiveJitterMs(int configured, Dir dir, const char* name);
    int effectiveErrorPercentage(int configured, Dir dir, const char* name);

    // True when a packet with this roll (1 to 100) falls within the effective loss.
    bool shouldDropForRoll(int configuredLoss, Dir dir, const char* name, int roll);
    bool shouldDropForRoll(int configuredLoss, Dir dir, const char* name, const char* otherName, int roll);

    // What the impairment does to one packet: drop it, or hold it back for delayMs first.
    struct PacketImpairment
    {
        bool drop = false;
        unsigned delayMs = 0;
    };
    // Rolls for one packet: dropped as shouldDropForRoll says for a roll of 1 to 100, else
    // delayed by less than the effective jitter.
    PacketImpairment rollForPacket(int configuredLoss, int configuredJitterMs, Dir dir, const char* name);

    // Writes the entry of a name (at most 47 characters kept). A negative value leaves its
    // field unchanged; percentages above 100 are stored as 100. False for an empty name, a full
    // table or a table that cannot be attached.
    bool setOverlay(const char* name, int rxLossPercent, int txLossPercent, int rxJitterMs, int txJitterMs,
                    int rxErrorPercent, int txErrorPercent);
    bool clearOverlay(const char* name);
    bool clearAllOverlays();
}
