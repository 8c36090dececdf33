// Mission generation with 10, 100 and 1000 audio groups against the one step every attempt
// needs: deriving a 16384-byte pool from the pass phrase, certificate and key. CPU time of the
// calling thread per mission comes from getrusage.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "shared/crypto/Crypto.h"
#include "shared/discovery/MissionGenerator.h"

namespace
{
    struct Identity
    {
        std::string certificate;
        std::string key;
    };

    std::string pemOf(int (*write)(BIO*, void*), void* object)
    {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio, object);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<size_t>(length));
        BIO_free(bio);
        return text;
    }

    const Identity& identity()
    {
        static const Identity made = [] {
            Crypto::initialize(nullptr, nullptr);
            EVP_PKEY* key = EVP_EC_gen("P-256");
            X509* certificate = X509_new();
            X509_set_version(certificate, 2);
            ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
            X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
            X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
            X509_set_pubkey(certificate, key);
            X509_NAME* name = X509_get_subject_name(certificate);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1,
                                       -1, 0);
            X509_set_issuer_name(certificate, name);
            X509_sign(certificate, key, EVP_sha256());
            Identity out;
            out.certificate =
                pemOf([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, certificate);
            out.key = pemOf(
                [](BIO* b, void* k) {
                    return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                                    nullptr);
                },
                key);
            X509_free(certificate);
            EVP_PKEY_free(key);
            return out;
        }();
        return made;
    }

    double threadCpuSeconds()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    void derivePool(benchmark::State& state)
    {
        const Identity& id = identity();
        const std::string poolKey(64, 'A');
        const double cpuStart = threadCpuSeconds();
        for (auto _ : state)
        {
            uint8_t* pool = nullptr;
            const bool ok = Crypto::createRandomBytesFromPassphrase(reinterpret_cast<const uint8_t*>(poolKey.data()),
                                                                    poolKey.size(), MissionGenerator::kPoolLength,
                                                                    &pool, id.certificate.c_str(), id.key.c_str());
            std::unique_ptr<uint8_t[]> owned(pool);
            benchmark::DoNotOptimize(ok);
        }
        state.counters["cpu_ms_per_call"] =
            (threadCpuSeconds() - cpuStart) * 1000.0 / static_cast<double>(state.iterations());
    }

    void generateMission(benchmark::State& state)
    {
        const Identity& id = identity();
        const int groups = static_cast<int>(state.range(0));
        const double cpuStart = threadCpuSeconds();
        for (auto _ : state)
        {
            MissionGenerator generator;
            const std::string mission = generator.generateMission("bench pass phrase", groups, "relay.example", "Bench",
                                                                  id.certificate.c_str(), id.key.c_str());
            if (mission.empty())
                state.SkipWithError("no mission");
            benchmark::DoNotOptimize(mission.data());
        }
        state.counters["cpu_ms_per_call"] =
            (threadCpuSeconds() - cpuStart) * 1000.0 / static_cast<double>(state.iterations());
    }
}

BENCHMARK(derivePool)->Unit(benchmark::kMillisecond);
BENCHMARK(generateMission)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
