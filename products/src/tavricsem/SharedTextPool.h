#pragma once

// Texts that many tokens repeat (the group a token came from, the node that sent it), held once:
// a token keeps a reference, so making and dropping tokens allocates and frees nothing for them.
// A text goes when its last holder does; the pool forgets such texts once it has grown to twice
// the number it held after it last looked, so senders that come and go cannot make it grow
// without bound. Not thread-safe: the owner's queue is the only caller.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class SharedTextPool
{
public:
    using Text = std::shared_ptr<const std::string>;

    Text intern(std::string_view text)
    {
        const auto found = _texts.find(text);
        if (found != _texts.end())
        {
            if (Text held = found->second.lock())
                return held;
        }
        Text made = std::make_shared<const std::string>(text);
        if (found != _texts.end())
            found->second = made;
        else
            _texts.emplace(std::string(text), made);
        if (_texts.size() >= 2 * _keptAtLastLook + kSlack)
            forgetUnheld();
        return made;
    }

    size_t size() const { return _texts.size(); }

private:
    static constexpr size_t kSlack = 64;

    void forgetUnheld()
    {
        for (auto it = _texts.begin(); it != _texts.end();)
            it = it->second.expired() ? _texts.erase(it) : std::next(it);
        _keptAtLastLook = _texts.size();
    }

    std::map<std::string, std::weak_ptr<const std::string>, std::less<>> _texts;
    size_t _keptAtLastLook = 0;
};
