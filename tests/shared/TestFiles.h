#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace TestFiles
{
    // A fresh directory below /tmp, removed with everything in it.
    class TempDir
    {
    public:
        explicit TempDir(const char* prefix)
        {
            // Appended piecewise: GCC 12 takes the chained operator+ for a write past the string.
            std::string pattern("/tmp/");
            pattern.append(prefix).append("-XXXXXX");
            if (mkdtemp(pattern.data()) != nullptr)
            {
                _path = pattern;
            }
        }
        ~TempDir()
        {
            if (!_path.empty())
            {
                std::filesystem::remove_all(_path);
            }
        }
        TempDir(const TempDir&) = delete;
        TempDir& operator=(const TempDir&) = delete;

        bool valid() const { return !_path.empty(); }
        const std::string& path() const { return _path; }
        std::string file(const std::string& name) const { return _path + "/" + name; }

    private:
        std::string _path;
    };

    inline std::vector<uint8_t> readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // The names of what a directory holds; none when it cannot be read.
    inline std::set<std::string> namesIn(const std::string& directory)
    {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(directory, error))
            names.insert(entry.path().filename().string());
        return names;
    }
}
