#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The mean power of the last 500 blocks of a group's audio: one value a block (its mean square),
// the newest replacing the oldest once the window is full.
class PcmPowerWindow
{
public:
    static constexpr size_t kCapacity = 500;

    void addBlock(const int16_t* pcm, size_t count)
    {
        if (pcm == nullptr || count == 0)
            return;
        double sum = 0;
        for (size_t i = 0; i < count; ++i)
            sum += static_cast<double>(pcm[i]) * pcm[i];
        add(sum / static_cast<double>(count));
    }
    void add(double value)
    {
        if (_count == kCapacity)
            _sum -= _values[_next];
        else
            ++_count;
        _values[_next] = value;
        _sum += value;
        _next = (_next + 1) % kCapacity;
    }
    // 0 while the window is empty.
    double power() const { return _count == 0 ? 0.0 : _sum / static_cast<double>(_count); }
    size_t count() const { return _count; }

private:
    std::array<double, kCapacity> _values{};
    size_t _count = 0;
    size_t _next = 0;
    double _sum = 0;
};
