#pragma once

// Runs a link's reader steps on the calling thread, standing in for "leafReader", over a
// connection the caller made itself: tests and fuzz targets play the relay's side of a connection
// with no listener, resolver or connection cycle around it.

#include <memory>

#include "nhleaf/Leaf.h"
#include "nhleaf/LeafReaderState.h"
#include "nhleaf/NhTracker.h"

class LeafTestAccess
{
public:
    // One connected phase with the link's current relay over the connection, until it ends. The
    // link must be configured and not started.
    static void runConnectedPhase(Leaf& leaf, std::unique_ptr<RelayConnection> connection)
    {
        Leaf::ReaderState state;
        prepare(leaf, state);
        leaf.runConnectedPhase(state, std::move(connection));
        finish(leaf);
    }

    // The WebSocket upgrade over the session and, when the relay accepts it, the connected phase
    // (the frames that came with the answer first). Whether the upgrade was accepted.
    static bool upgradeAndRun(Leaf& leaf, std::unique_ptr<TlsSession> session)
    {
        Leaf::ReaderState state;
        prepare(leaf, state);
        const bool upgraded = leaf.performUpgrade(state, *session);
        if (upgraded)
        {
            leaf.runConnectedPhase(state, std::move(session));
        }
        finish(leaf);
        return upgraded;
    }

    // What the link waits before its next attempt.
    static int64_t pauseMs(const Leaf& leaf) { return leaf._pauseMs.load(); }

    static TaskExecutor& queue(Leaf& leaf) { return leaf._queue; }
    // Frames read and not yet handled on "leafQ".
    static size_t backlogFrames(const Leaf& leaf) { return leaf._inboundBacklog.frames(); }

private:
    static void finish(Leaf& leaf)
    {
        leaf._readerRunning = false;
        leaf._started = false;
    }

    // The link counts as started, as its reader would find it.
    static void prepare(Leaf& leaf, Leaf::ReaderState& state)
    {
        leaf._started = true;
        leaf._readerRunning = true;
        state.frameBuffer = std::make_unique<uint8_t[]>(Leaf::kFrameBufferSize);
        state.tracker = leaf.currentTracker();
        state.host = state.tracker->current();
        state.protocolText = Leaf::NhTracker::protocolName(state.host.protocol);
    }
};
