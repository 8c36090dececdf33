// 10,000 application events committed to a timeline, unsigned and signed (P-256), against a
// baseline that writes the same texts to files and the same rows with one prepared INSERT each;
// then the longest stall of a main queue while those files are groomed away; then what a start
// of a store of those files costs: the rebuild an unclean stop asks for, against the
// reconciliation of index and files every other start runs.

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "BenchFailure.h"
#include "shared/base/UtilsBasics.h"
#include "shared/runtime/TaskExecutor.h"
#include "shared/storage/EngineDatabase.h"
#include "shared/storage/SqlUtils.h"
#include "shared/timeline/TimelineIndex.h"
#include "shared/timeline/TimelineManager.h"
#include "shared/util/Utils.h"
#include "shared/util/UtilsFiles.h"

namespace
{
    // The commits, the baseline's loop, the per-event counters and the row count expected after a
    // start all use this one number, so they stay in step when it changes.
    constexpr int kEvents = 10000;
    // The baseline splices this into its event text without quotes, so it has to stay a complete
    // JSON object.
    constexpr const char* kAttachment = R"({"kind":"note","text":"benchmark event with a few words of text"})";

    // A certificate takes precedence over the key; with no certificate and privatePart false
    // nothing is written and the result is empty. The key is written without a passphrase.
    std::string pemOf(EVP_PKEY* key, bool privatePart, X509* certificate)
    {
        BIO* bio = BIO_new(BIO_s_mem());
        if (certificate != nullptr)
            PEM_write_bio_X509(bio, certificate);
        else if (privatePart)
            PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free
        // releases it.
        std::string text(data, static_cast<size_t>(length));
        BIO_free(bio);
        return text;
    }

    // A self-signed P-256 certificate and its key.
    std::pair<std::string, std::string> testCertificate()
    {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* certificate = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        // Valid from an hour ago until a day from now, so the certificate is already in force when
        // the first event is signed.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1,
                                   0);
        X509_set_issuer_name(certificate, name);
        // Subject and issuer are the same name, which together with signing by its own key makes
        // it self-signed. The signature covers the fields set above, so it comes after them.
        X509_sign(certificate, key, EVP_sha256());
        // The certificate goes first and the key second; Store::start reads the pair in that
        // order.
        auto pair = std::make_pair(pemOf(nullptr, false, certificate), pemOf(key, true, nullptr));
        X509_free(certificate);
        EVP_PKEY_free(key);
        return pair;
    }

    // User and system time of all threads of the process, so work done on slowIo or a main queue
    // is counted along with the caller's. Only the difference between two calls is of use.
    double cpuSeconds()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    // One throwaway index database, storage queue and directory for a single iteration. The
    // constructor opens the database and starts the queue; a timeline manager exists only after
    // start, so the baseline can use the same database without one.
    struct Store
    {
        Store()
        {
            // The process id keeps two runs at the same time apart; the removal below clears what
            // an earlier process with the same id may have left.
            root = Utils::getTempDirectory() + "/tavric-bench-timeline-" + std::to_string(getpid());
            std::filesystem::remove_all(root);
            std::filesystem::create_directories(root);
            database.setLocation(root + "/index.sqlite");
            database.open(false, nullptr);
            slowIo.setName("slowIo");
            slowIo.start();
        }
        ~Store()
        {
            // The manager was given the queue and the database handle, so it goes first, then the
            // queue, then the database, and the files last.
            manager.reset();
            slowIo.stop();
            database.close();
            std::filesystem::remove_all(root);
        }

        // Can be called again once the manager is reset: the database, the queue and the files
        // stay, so the second manager starts on what the first one wrote. Failure shows in ready,
        // not in the returned reference.
        TimelineManager& start(bool signing, int maxEvents = 100000, bool maintenance = false)
        {
            // Made once per process, at the first start, signing or not, so later starts do not
            // pay for generating a key.
            static const auto certificate = testCertificate();
            policy.storageRoot = root + "/timelines";
            policy.maxEvents = maxEvents;
            policy.disableSigningAndVerification = !signing;
            policy.security.certificate = certificate.first;
            policy.security.key = certificate.second;
            manager = std::make_unique<TimelineManager>();
            manager->setStorageQueue(&slowIo);
            manager->setNodeId("{00000000-0000-4000-8000-000000000001}");
            configured = manager->configure(&policy, database.getHandle(), maintenance);
            manager->start();
            return *manager;
        }
        // The database opened, and the timelines were configured if start ran.
        bool ready() { return database.getHandle() != nullptr && (!manager || configured); }

        // Relies on slowIo running tasks in the order they were submitted: once the empty task has
        // run, those queued before it are done. A task that queues more work after this one is not
        // waited for.
        void drain()
        {
            slowIo.submitAndWait("drain", [] {});
        }

        std::string root;
        EngineDatabase database;
        TaskExecutor slowIo;
        // Its address is passed to configure, so it is a member and outlasts the manager.
        ConfigurationObjects::EnginePolicyTimelines policy;
        std::unique_ptr<TimelineManager> manager;
        bool configured = false;
    };

    // Returning from here does not mean that the files and rows are written; each caller drains
    // the store before it reads a counter or goes on.
    void commitEvents(Timeline& timeline)
    {
        for (int i = 0; i < kEvents; ++i)
        {
            ReferencePtr<TimelineEvent> event =
                timeline.allocateEvent(ConfigurationObjects::TimelineEvent::etApplication, TimelineEvent::atNone,
                                       ConfigurationObjects::TimelineEvent::dirApplication, 0);
            event->setJsonAttachment(kAttachment);
            event->commit();
        }
    }

    void report(benchmark::State& state, double cpuStart)
    {
        state.counters["cpu_us_per_event"] = (cpuSeconds() - cpuStart) * 1e6 / kEvents;
    }
}

// The same texts to files and the same rows, one prepared INSERT each, on the calling thread.
static void BM_Baseline(benchmark::State& state)
{
    for (auto _ : state)
    {
        Store store;
        if (!store.ready())
        {
            BenchFailure::skip(state, "the index database did not open");
            break;
        }
        const std::string directory = store.root + "/baseline";
        std::filesystem::create_directories(directory);
        // One object is reused for all events; deserialize fills it anew with each id.
        TimelineEvent model;
        const double cpu = cpuSeconds();
        for (int i = 0; i < kEvents; ++i)
        {
            const std::string id = Utils::makeUuidString();
            model.deserialize((R"({"tavricEvent":{"id":")" + id +
                               R"(","type":3,"started":1,"ended":2,"direction":0,"groupId":"g",)" +
                               R"("jsonAttachment":)" + kAttachment + "}}")
                                  .c_str());
            const std::string text = model.toJsonString(true);
            // The temporary stream is closed at the end of the statement, so the file is written
            // before its row goes in.
            std::ofstream(directory + "/" + id + ".json") << text;
            // Taken anew for each row and held only for the INSERT, not for building the text or
            // writing the file.
            std::lock_guard<std::timed_mutex> guard(SqlUtils::transactionLock());
            TimelineIndex::write(store.database.getHandle(), model.indexRow(text), true);
        }
        report(state, cpu);
    }
}
BENCHMARK(BM_Baseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Commit(benchmark::State& state)
{
    const bool signing = state.range(0) != 0;
    for (auto _ : state)
    {
        Store store;
        ReferencePtr<Timeline> timeline = store.start(signing).allocateTimeline("g", "Group");
        if (!store.ready() || !timeline)
        {
            BenchFailure::skip(state, "no timeline to commit to");
            break;
        }
        // Read after the store is set up, so the CPU counter covers the commits and the drain
        // only, while the benchmark's wall time also includes opening the store.
        const double cpu = cpuSeconds();
        commitEvents(*timeline);
        store.drain();
        report(state, cpu);
    }
    state.SetLabel(signing ? "signed" : "unsigned");
}
BENCHMARK(BM_Commit)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// While grooming removes the files, a main queue adds an event and queries the index every
// 5 ms; the counters are the longest of those tasks and the longest commit and query in them,
// the longest wait for the index's transaction lock, and the CPU per groomed event.
static void BM_GroomingStall(benchmark::State& state)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        Store store;
        // With a limit of 10 and 10,000 commits, 9,990 events are over the limit, so grooming has
        // nearly the whole store to remove.
        TimelineManager& manager = store.start(true, 10);
        ReferencePtr<Timeline> timeline = manager.allocateTimeline("g", "Group");
        if (!store.ready() || !timeline)
        {
            BenchFailure::skip(state, "no timeline to groom");
            break;
        }
        commitEvents(*timeline);
        store.drain();
        TaskExecutor mainQueue;
        mainQueue.setName("engineMainQ");
        mainQueue.start();
        std::atomic<bool> grooming{true};
        // Each maximum is kept on its own and may come from a different tick, so the commit and
        // query figures need not add up to the stall.
        std::atomic<uint64_t> longest{0}, longestCommit{0}, longestQuery{0};
        std::thread ticker([&] {
            while (grooming)
            {
                // Waiting for each tick means that only one runs at a time, so the load and store
                // that update a maximum cannot overlap with another tick's.
                mainQueue.submitAndWait("tick", [&] {
                    // Read inside the task, so the time it spent queued is not part of the stall.
                    const uint64_t began = Utils::getTickNanos();
                    ReferencePtr<TimelineEvent> event =
                        manager.allocateTimeline("g", "Group")
                            ->allocateEvent(ConfigurationObjects::TimelineEvent::etApplication, TimelineEvent::atNone,
                                            ConfigurationObjects::TimelineEvent::dirApplication, 0);
                    const uint64_t committing = Utils::getTickNanos();
                    event->commit();
                    const uint64_t querying = Utils::getTickNanos();
                    timeline->query(R"({"maxCount":5})");
                    const uint64_t ended = Utils::getTickNanos();
                    // For example, with allocation done at 1 ms, the commit at 4 ms and the query
                    // at 9 ms, the tick counts 9 ms, the commit 3 ms and the query 5 ms.
                    longest = std::max<uint64_t>(longest, ended - began);
                    longestCommit = std::max<uint64_t>(longestCommit, querying - committing);
                    longestQuery = std::max<uint64_t>(longestQuery, ended - querying);
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // How long anyone waits for the index's transaction lock while grooming runs.
        std::atomic<uint64_t> longestLockWait{0};
        std::thread prober([&] {
            while (grooming)
            {
                const uint64_t asked = Utils::getTickNanos();
                {
                    // The inner block releases the lock at once, so the probe itself hardly holds
                    // up the others.
                    std::lock_guard<std::timed_mutex> guard(SqlUtils::transactionLock());
                }
                longestLockWait = std::max<uint64_t>(longestLockWait, Utils::getTickNanos() - asked);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        state.ResumeTiming();
        const double cpu = cpuSeconds();
        store.slowIo.submitAndWait("groomEvents", [&] { manager.groomNow(); });
        // The rows and the report follow the removals, in a task of their own.
        store.drain();
        const double groomingCpu = cpuSeconds() - cpu;
        state.PauseTiming();
        // Both loops test this flag at the top, so each finishes its current pass and sleep. The
        // ticker is joined before the main queue stops, as its last tick still needs that queue to
        // run.
        grooming = false;
        ticker.join();
        prober.join();
        mainQueue.stop();
        state.counters["longest_main_stall_ms"] = static_cast<double>(longest.load()) / 1e6;
        state.counters["of_it_commit_ms"] = static_cast<double>(longestCommit.load()) / 1e6;
        state.counters["of_it_query_ms"] = static_cast<double>(longestQuery.load()) / 1e6;
        state.counters["longest_index_lock_wait_ms"] = static_cast<double>(longestLockWait.load()) / 1e6;
        // The whole process while grooming: the grooming itself, the main queue's ticks and the probe.
        state.counters["cpu_us_per_groomed_event"] = groomingCpu * 1e6 / kEvents;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GroomingStall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A start of a store of kEvents files (in the page cache, as the commits just wrote them): the
// rebuild (argument 0, the baseline), the reconciliation with an index that agrees (1) and with
// one that lost every row (2). The counters are per thousand files.
static void BM_StartOfAStore(benchmark::State& state)
{
    const int64_t mode = state.range(0);
    for (auto _ : state)
    {
        state.PauseTiming();
        Store store;
        ReferencePtr<Timeline> timeline = store.start(false).allocateTimeline("g", "Group");
        if (!store.ready() || !timeline)
        {
            BenchFailure::skip(state, "no timeline to fill");
            break;
        }
        commitEvents(*timeline);
        store.drain();
        // The first manager and its timeline are let go while the database and the files stay,
        // which sets up the second start.
        timeline.reset();
        store.manager.reset();
        if (mode == 2)
        {
            // Removes the rows but leaves the files, so the next start has all 10,000 rows to
            // restore. The lock is released with this block, before that start.
            std::lock_guard<std::timed_mutex> guard(SqlUtils::transactionLock());
            TimelineIndex::execute(store.database.getHandle(), "DELETE FROM timeline_events;");
        }
        state.ResumeTiming();
        const double cpu = cpuSeconds();
        const uint64_t began = Utils::getTickNanos();
        // Only the rebuild passes maintenance as true; modes 1 and 2 differ just in what the index
        // holds.
        store.start(false, 100000, mode == 0);
        const double ms = static_cast<double>(Utils::getTickNanos() - began) / 1e6;
        const double cpuMs = (cpuSeconds() - cpu) * 1e3;
        state.PauseTiming();
        uint64_t rows = 0;
        {
            std::lock_guard<std::timed_mutex> guard(SqlUtils::transactionLock());
            SqlUtils::getSingleVar(store.database.getHandle(), "SELECT COUNT(*) FROM timeline_events", "c", &rows);
        }
        // A start that restored too few rows would look fast, so its time is not reported.
        if (rows != static_cast<uint64_t>(kEvents))
        {
            BenchFailure::skip(state, "the start left the index without a row for every file");
            break;
        }
        // A start of 250 ms over 10,000 files gives 25 ms per thousand.
        state.counters["ms_per_1000_files"] = ms * 1000 / kEvents;
        state.counters["cpu_ms_per_1000_files"] = cpuMs * 1000 / kEvents;
        state.ResumeTiming();
    }
    state.SetLabel(mode == 0 ? "rebuild" : mode == 1 ? "reconcile, agreeing" : "reconcile, every row missing");
}
BENCHMARK(BM_StartOfAStore)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return BenchFailure::runBenchmarks(argc, argv); }
