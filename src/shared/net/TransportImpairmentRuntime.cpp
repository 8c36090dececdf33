/*
 * Answers how much loss, jitter and error to apply to traffic, and lets a tool change these values
 * while the program runs. The settings live in a fixed table in a shared file mapping; the first
 * call that needs it attaches it, and without it the caller's own values apply. Reads take the
 * maximum of the configured value and the matching entries, so an entry can worsen a setting but
 * never improve it. Writers take a mutex that orders the threads of this process only; between
 * processes just the single words are consistent.
 */
#include "shared/net/TransportImpairmentRuntime.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "shared/base/UtilsBasics.h"
#include "shared/crypto/Crypto.h"

namespace TransportImpairmentRuntime
{
    namespace
    {
        static_assert(std::endian::native == std::endian::little, "the table is little-endian");

        constexpr const char* kDefaultPath = "/tmp/zqv-transport-impair";
        constexpr int32_t kMagic = 'X' << 24 | 'Q' << 16 | 'I' << 8 | 'P'; // file begins "PIQX"
        constexpr int32_t kVersion = 1;
        constexpr int kEntryCount = 64;
        constexpr size_t kNameBytes = 48;
        constexpr int kNameWords = kNameBytes / 4;

        // Each receive field is followed by its transmit twin; fieldFor relies on that order.
        enum Field
        {
            RxLoss,
            TxLoss,
            RxJitter,
            TxJitter,
            RxError,
            TxError,
            FieldCount
        };

        // Every value is an aligned 32-bit word, read and written with relaxed atomic access: other
        // processes change the table at any time and nobody locks across processes.
        struct Entry
        {
            int32_t nameWords[kNameWords];
            int32_t fields[FieldCount];
            int32_t reserved[2];
        };

        struct Table
        {
            int32_t magic;
            int32_t version;
            int32_t entryCount;
            int32_t reserved;
            Entry entries[kEntryCount];
        };
        // Other processes map the same layout, so its size is pinned: 48 name bytes, 24 of fields
        // and 8 reserved make 80; a 16-byte header and 64 such entries make 5136.
        static_assert(sizeof(Entry) == 80);
        static_assert(sizeof(Table) == 5136);

        std::mutex g_attachMutex;
        // Null until the mapping is ready; afterwards it is neither changed nor unmapped, so
        // readers may keep the pointer.
        std::atomic<Table*> g_table{nullptr};
        std::string g_path;

        int32_t load(int32_t& word) { return std::atomic_ref<int32_t>(word).load(std::memory_order_relaxed); }

        void store(int32_t& word, int32_t value)
        {
            std::atomic_ref<int32_t>(word).store(value, std::memory_order_relaxed);
        }

        void zero(int32_t* words, size_t count)
        {
            for (size_t i = 0; i < count; ++i)
            {
                store(words[i], 0);
            }
        }

        // A zeroed name frees the slot: findNamed passes over it and findFree may hand it out.
        void zero(Entry& entry)
        {
            zero(entry.nameWords, kNameWords);
            zero(entry.fields, FieldCount);
            zero(entry.reserved, 2);
        }

        // The entry's name, copied out so that it is compared within its 48 bytes.
        void loadName(Entry& entry, char (&name)[kNameBytes + 1])
        {
            int32_t words[kNameWords];
            for (int i = 0; i < kNameWords; ++i)
            {
                words[i] = load(entry.nameWords[i]);
            }
            std::memcpy(name, words, kNameBytes);
            // Another process may have filled all 48 bytes without a terminator.
            name[kNameBytes] = '\0';
        }

        // Keeps at most 47 bytes and pads with zeros, so a terminator remains and the first word
        // of a short name compares equal in findNamed.
        void storeName(Entry& entry, const char* name)
        {
            int32_t words[kNameWords] = {};
            std::memcpy(words, name, std::min(std::strlen(name), kNameBytes - 1));
            for (int i = 0; i < kNameWords; ++i)
            {
                store(entry.nameWords[i], words[i]);
            }
        }

        bool isEmpty(const char* name) { return name == nullptr || name[0] == '\0'; }

        Entry* findNamed(Table* table, const char* name)
        {
            if (isEmpty(name))
            {
                return nullptr;
            }
            // Built with the same zero padding as a stored name: "ab" gives the bytes 'a', 'b', 0,
            // 0.
            int32_t firstWord = 0;
            std::memcpy(&firstWord, name, std::min(std::strlen(name), sizeof(firstWord)));
            for (Entry& entry : table->entries)
            {
                // Looked up for every packet: most entries differ in their first word.
                if (load(entry.nameWords[0]) != firstWord)
                {
                    continue;
                }
                // The entry may change after its first word was read, so the whole name is
                // compared on a copy.
                char entryName[kNameBytes + 1];
                loadName(entry, entryName);
                if (entryName[0] != '\0' && std::strncmp(entryName, name, kNameBytes) == 0)
                {
                    return &entry;
                }
            }
            return nullptr;
        }

        Entry* findFree(Table* table)
        {
            for (Entry& entry : table->entries)
            {
                // The low byte of the first word is the name's first character, as the table is
                // little-endian; zero there means no name.
                if ((load(entry.nameWords[0]) & 0xFF) == 0)
                {
                    return &entry;
                }
            }
            return nullptr;
        }

        // Gives 0 for a missing entry, which leaves the maximum in effectiveValue as it was.
        int32_t valueOf(Table* table, const char* name, Field field)
        {
            Entry* entry = findNamed(table, name);
            return entry != nullptr ? load(entry->fields[field]) : 0;
        }

        Field fieldFor(Field receiveField, Dir dir)
        {
            // RxJitter is 2, so Transmit gives 3, which is TxJitter.
            return static_cast<Field>(receiveField + (dir == Transmit ? 1 : 0));
        }

        // The file is created private to this user, and only a regular file of this user with no
        // other link is sized and mapped: anything else at the path could have been planted to
        // impair the engine, kill it through a truncated mapping or redirect the truncation.
        Table* mapTable(const std::string& path)
        {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0)
            {
                return nullptr;
            }
            struct stat status
            {};
            void* mapped = MAP_FAILED;
            // The checks come before ftruncate, so a file that fails them keeps its content. A new
            // file grows to 5136 zero bytes; one that already has this size keeps its entries.
            if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
                status.st_nlink == 1 && ftruncate(fd, sizeof(Table)) == 0)
            {
                mapped = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            }
            // The mapping stays valid without the descriptor.
            ::close(fd);
            return mapped != MAP_FAILED ? static_cast<Table*>(mapped) : nullptr;
        }

        // A table with the right header is left alone, as other processes may have set entries in
        // it. Anything else is wiped, and the header words are stored after the wipe.
        void ensureHeader(Table* table)
        {
            if (load(table->magic) == kMagic && load(table->version) == kVersion &&
                load(table->entryCount) == kEntryCount)
            {
                return;
            }
            zero(&table->reserved, 1);
            for (Entry& entry : table->entries)
            {
                zero(entry);
            }
            store(table->magic, kMagic);
            store(table->version, kVersion);
            store(table->entryCount, kEntryCount);
        }

        Table* attachedTable() { return ensureAttached() ? g_table.load(std::memory_order_acquire) : nullptr; }

        // With 5 configured, 20 under the name and 10 under "*", the answer is 20. A negative
        // configured value counts as 0, and a null or empty name adds nothing.
        int effectiveValue(int configured, Field field, const char* name, const char* otherName)
        {
            int answer = std::max(configured, 0);
            Table* table = attachedTable();
            if (table == nullptr)
            {
                return answer;
            }
            answer = std::max(answer, valueOf(table, name, field));
            answer = std::max(answer, valueOf(table, otherName, field));
            return std::max(answer, valueOf(table, "*", field));
        }
    } // namespace

    bool ensureAttached()
    {
        if (g_table.load(std::memory_order_acquire) != nullptr)
        {
            return true;
        }
        std::lock_guard guard(g_attachMutex);
        // Another thread may have attached the table while this one waited for the mutex.
        if (g_table.load(std::memory_order_acquire) != nullptr)
        {
            return true;
        }
        std::string path = Utils::getEnvString("ZQV_IMPAIR_PATH", "");
        if (path.empty())
        {
            path = kDefaultPath;
        }
        Table* table = mapTable(path);
        if (table == nullptr)
        {
            return false;
        }
        ensureHeader(table);
        g_path = path;
        // Published last: the release pairs with the acquire loads, so whoever sees the pointer
        // also sees g_path and the checked header.
        g_table.store(table, std::memory_order_release);
        return true;
    }

    const char* tablePath()
    {
        // g_path is written once, before the table is published.
        return ensureAttached() ? g_path.c_str() : "";
    }

    int effectiveLossPercentage(int configured, Dir dir, const char* name)
    {
        return effectiveValue(configured, fieldFor(RxLoss, dir), name, nullptr);
    }

    int effectiveLossPercentage(int configured, Dir dir, const char* name, const char* otherName)
    {
        return effectiveValue(configured, fieldFor(RxLoss, dir), name, otherName);
    }

    int effectiveJitterMs(int configured, Dir dir, const char* name)
    {
        return effectiveValue(configured, fieldFor(RxJitter, dir), name, nullptr);
    }

    int effectiveErrorPercentage(int configured, Dir dir, const char* name)
    {
        return effectiveValue(configured, fieldFor(RxError, dir), name, nullptr);
    }

    bool shouldDropForRoll(int configuredLoss, Dir dir, const char* name, int roll)
    {
        return shouldDropForRoll(configuredLoss, dir, name, nullptr, roll);
    }

    bool shouldDropForRoll(int configuredLoss, Dir dir, const char* name, const char* otherName, int roll)
    {
        const int loss = effectiveLossPercentage(configuredLoss, dir, name, otherName);
        // A loss of 20 drops rolls 1 to 20, thus 20 of 100; a roll of 0 or less drops nothing.
        return loss != 0 && roll > 0 && roll <= loss;
    }

    PacketImpairment rollForPacket(int configuredLoss, int configuredJitterMs, Dir dir, const char* name)
    {
        PacketImpairment impairment;
        // The remainder is 0 to 99, so adding 1 gives a roll of 1 to 100.
        const int roll = static_cast<int>(Crypto::random32() % 100) + 1;
        impairment.drop = shouldDropForRoll(configuredLoss, dir, name, roll);
        if (impairment.drop)
        {
            return impairment;
        }
        const int jitter = effectiveJitterMs(configuredJitterMs, dir, name);
        if (jitter > 0)
        {
            // A jitter of 50 gives 0 to 49 ms; the test above also keeps the divisor from being 0.
            impairment.delayMs = Crypto::random32() % static_cast<unsigned>(jitter);
        }
        return impairment;
    }

    bool setOverlay(const char* name, int rxLossPercent, int txLossPercent, int rxJitterMs, int txJitterMs,
                    int rxErrorPercent, int txErrorPercent)
    {
        // Attached before the mutex is taken: ensureAttached locks the same mutex, which one
        // thread cannot lock twice.
        Table* table = isEmpty(name) ? nullptr : attachedTable();
        if (table == nullptr)
        {
            return false;
        }
        std::lock_guard guard(g_attachMutex);
        Entry* entry = findNamed(table, name);
        if (entry == nullptr)
        {
            entry = findFree(table);
            if (entry == nullptr)
            {
                return false;
            }
            // Cleared before it gets its name, so that a field passed as negative reads as 0
            // rather than as a leftover.
            zero(*entry);
            storeName(*entry, name);
        }
        const struct
        {
            Field field;
            int value;
            bool percentage;
        } updates[] = {{RxLoss, rxLossPercent, true}, {TxLoss, txLossPercent, true},   {RxJitter, rxJitterMs, false},
                       {TxJitter, txJitterMs, false}, {RxError, rxErrorPercent, true}, {TxError, txErrorPercent, true}};
        for (const auto& update : updates)
        {
            if (update.value >= 0)
            {
                // Percentages stop at 100, jitter is stored as given: 250 becomes 100 for a loss
                // and stays 250 ms for a jitter.
                store(entry->fields[update.field], update.percentage ? std::min(update.value, 100) : update.value);
            }
        }
        return true;
    }

    // Also true when the name has no entry: false means only that there is no name or no table.
    // The freed slot can then serve another name.
    bool clearOverlay(const char* name)
    {
        Table* table = isEmpty(name) ? nullptr : attachedTable();
        if (table == nullptr)
        {
            return false;
        }
        std::lock_guard guard(g_attachMutex);
        if (Entry* entry = findNamed(table, name))
        {
            zero(*entry);
        }
        return true;
    }

    // Wipes the entries for every process that maps this file. The header stays, so the table
    // remains valid and attached.
    bool clearAllOverlays()
    {
        Table* table = attachedTable();
        if (table == nullptr)
        {
            return false;
        }
        std::lock_guard guard(g_attachMutex);
        for (Entry& entry : table->entries)
        {
            zero(entry);
        }
        return true;
    }
} // namespace TransportImpairmentRuntime
