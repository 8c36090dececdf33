#pragma once

// Common base of every JSON-mapped configuration, descriptor and report object, the
// getOptional family through which readers take keys, and the serialize/deserialize
// helpers the classes share.
//
// Numbers are converted by one converter per field width that switches on the JSON value's
// own kind. The library's typed get<> is not used for scalars: on x86_64 Linux int64_t is
// `long`, the library's own integer type, so get<int64_t>(true) throws where get<long long>
// accepts it. Going by width keeps the table of accepted values the same on every platform.

#include "configuration/base/JsonInstantiations.h"
#include "configuration/base/JsonNesting.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace ConfigurationObjects
{
    using Json = nlohmann::json;

    inline const std::string EMPTY_STRING;

    class ConfigurationObjectBase
    {
    public:
        ConfigurationObjectBase() = default;
        ConfigurationObjectBase(const ConfigurationObjectBase&) = default;
        ConfigurationObjectBase& operator=(const ConfigurationObjectBase&) = default;
        virtual ~ConfigurationObjectBase() = default;

        virtual void initForDocumenting() { _documenting = true; }
        virtual std::string toString() { return std::string(); }
        virtual bool isDocumenting() const { return _documenting; }

        Json _attached;
        bool _documenting = false;
    };

    namespace JsonConvert
    {
        // A double that fits int64_t (the range is [-2^63, 2^63)); anything else would be
        // undefined behaviour to cast, so it counts as unconvertible.
        inline bool truncateToInt64(double d, int64_t& out)
        {
            constexpr double lo = -9223372036854775808.0;
            constexpr double hi = 9223372036854775808.0;
            if (!(d >= lo && d < hi))
            {
                return false;
            }
            out = static_cast<int64_t>(d);
            return true;
        }

        // Integers keep their low bits, floats go double -> int64 -> narrow, booleans are 1/0
        // when the width accepts them.
        inline bool toInt64Bits(const Json& v, bool acceptBool, int64_t& out)
        {
            switch (v.type())
            {
            case Json::value_t::number_integer: out = v.get_ref<const Json::number_integer_t&>(); return true;
            case Json::value_t::number_unsigned:
                out = static_cast<int64_t>(v.get_ref<const Json::number_unsigned_t&>());
                return true;
            case Json::value_t::number_float: return truncateToInt64(v.get_ref<const Json::number_float_t&>(), out);
            case Json::value_t::boolean:
                if (!acceptBool)
                {
                    return false;
                }
                out = v.get_ref<const Json::boolean_t&>() ? 1 : 0;
                return true;
            default: return false;
            }
        }

        template <typename Narrow>
        inline bool toNarrow(const Json& v, bool acceptBool, Narrow& out)
        {
            int64_t wide = 0;
            if (!toInt64Bits(v, acceptBool, wide))
            {
                return false;
            }
            // Keep the low bits (two's complement), without signed-overflow conversions.
            using U = std::make_unsigned_t<Narrow>;
            out = static_cast<Narrow>(static_cast<U>(static_cast<uint64_t>(wide)));
            return true;
        }

        inline bool convert(const Json& v, int32_t& out) { return toNarrow(v, true, out); }
        inline bool convert(const Json& v, int64_t& out) { return toNarrow(v, true, out); }
        inline bool convert(const Json& v, uint8_t& out) { return toNarrow(v, true, out); }
        inline bool convert(const Json& v, uint16_t& out) { return toNarrow(v, true, out); }
        inline bool convert(const Json& v, uint32_t& out) { return toNarrow(v, true, out); }

        inline bool convert(const Json& v, uint64_t& out)
        {
            if (v.is_number_float())
            {
                // Unsigned targets also take [2^63, 2^64) from a float.
                const double d = v.get_ref<const Json::number_float_t&>();
                if (d >= 9223372036854775808.0 && d < 18446744073709551616.0)
                {
                    out = static_cast<uint64_t>(d);
                    return true;
                }
            }
            int64_t wide = 0;
            if (!toInt64Bits(v, false, wide))
            {
                return false;
            }
            out = static_cast<uint64_t>(wide);
            return true;
        }

        inline bool toDouble(const Json& v, bool acceptBool, double& out)
        {
            switch (v.type())
            {
            case Json::value_t::number_integer:
                out = static_cast<double>(v.get_ref<const Json::number_integer_t&>());
                return true;
            case Json::value_t::number_unsigned:
                out = static_cast<double>(v.get_ref<const Json::number_unsigned_t&>());
                return true;
            case Json::value_t::number_float: out = v.get_ref<const Json::number_float_t&>(); return true;
            case Json::value_t::boolean:
                if (!acceptBool)
                {
                    return false;
                }
                out = v.get_ref<const Json::boolean_t&>() ? 1.0 : 0.0;
                return true;
            default: return false;
            }
        }

        inline bool convert(const Json& v, double& out) { return toDouble(v, false, out); }

        inline bool convert(const Json& v, float& out)
        {
            double d = 0;
            if (!toDouble(v, true, d))
            {
                return false;
            }
            // Beyond the float range the cast is undefined: treat as unconvertible.
            constexpr double maxFloat = std::numeric_limits<float>::max();
            if (!(d >= -maxFloat && d <= maxFloat))
            {
                return false;
            }
            out = static_cast<float>(d);
            return true;
        }

        inline bool convert(const Json& v, bool& out)
        {
            if (!v.is_boolean())
            {
                return false;
            }
            out = v.get_ref<const Json::boolean_t&>();
            return true;
        }

        inline bool convert(const Json& v, std::string& out)
        {
            if (!v.is_string())
            {
                return false;
            }
            out = v.get_ref<const Json::string_t&>();
            return true;
        }

        inline bool convert(const Json& v, Json& out)
        {
            out = v;
            return true;
        }

        inline bool convert(const Json& v, std::vector<std::string>& out)
        {
            if (!v.is_array())
            {
                return false;
            }
            std::vector<std::string> built;
            built.reserve(v.size());
            for (const auto& element : v)
            {
                if (!element.is_string())
                {
                    return false;
                }
                built.push_back(element.get_ref<const Json::string_t&>());
            }
            out = std::move(built);
            return true;
        }

        // Enumerations: numbers only, through their 32-bit underlying type.
        template <typename E>
        inline bool convertEnum(const Json& v, E& out)
        {
            using U = std::underlying_type_t<E>;
            static_assert(std::is_same_v<U, uint32_t> || std::is_same_v<U, int32_t>,
                          "configuration enumerations have a 32-bit underlying type");
            U raw{};
            if (!toNarrow(v, false, raw))
            {
                return false;
            }
            out = static_cast<E>(raw);
            return true;
        }

        template <typename T>
        inline constexpr bool isObjectVector = false;
        template <typename T>
        inline constexpr bool isObjectVector<std::vector<T>> = std::is_base_of_v<ConfigurationObjectBase, T>;

        // Reads a member value into a field. Scalars, strings and lists are written only on
        // success; a nested object is cleared and read in place by its reader, which may raise.
        template <typename T>
        inline bool readInto(const Json& v, T& field)
        {
            if constexpr (std::is_enum_v<T>)
            {
                return convertEnum(v, field);
            }
            else if constexpr (std::is_base_of_v<ConfigurationObjectBase, T>)
            {
                from_json(v, field);
                return true;
            }
            else if constexpr (isObjectVector<T>)
            {
                if (!v.is_array())
                {
                    return false;
                }
                T built;
                built.reserve(v.size());
                for (const auto& element : v)
                {
                    built.emplace_back();
                    from_json(element, built.back());
                }
                field = std::move(built);
                return true;
            }
            else
            {
                return convert(v, field);
            }
        }
    }

    // Writers put enumerations through this: the library would write every enumeration as a
    // signed integer, and unsigned ones are written as unsigned integers.
    template <typename E>
    constexpr std::underlying_type_t<E> enumValue(E e) noexcept
    {
        return static_cast<std::underlying_type_t<E>>(e);
    }

    // The form without a default: when the key cannot be read the field keeps what it held.
    template <typename T>
    inline void getOptional(const char* key, T& field, const Json& j) noexcept
    {
        try
        {
            if (!j.is_object())
            {
                return;
            }
            const auto it = j.find(key);
            if (it != j.end())
            {
                JsonConvert::readInto(*it, field);
            }
        }
        catch (...)
        {}
    }

    // The form with a default: the field ends up with the value read or the default.
    template <typename T>
    inline void getOptional(const char* key, T& field, const Json& j,
                            const std::type_identity_t<T>& defaultValue) noexcept
    {
        try
        {
            if (j.is_object())
            {
                const auto it = j.find(key);
                if (it != j.end() && JsonConvert::readInto(*it, field))
                {
                    return;
                }
            }
        }
        catch (...)
        {}
        try
        {
            field = defaultValue;
        }
        catch (...)
        {}
    }

    // A required key: missing or unconvertible raises out of the reader.
    template <typename T>
    inline void getRequired(const char* key, T& field, const Json& j)
    {
        if (!JsonConvert::readInto(j.at(key), field))
        {
            throw std::invalid_argument(std::string("required key '") + key + "' has the wrong type");
        }
    }

    // Text output shared by every class that crosses a boundary as JSON text. Strings must
    // be valid UTF-8; anything else fails the write.
    template <typename T>
    inline bool trySerializeObject(const T& object, int indent, std::string& out)
    {
        try
        {
            Json j;
            to_json(j, object);
            out = j.dump(indent, ' ', false, Json::error_handler_t::strict);
            return true;
        }
        catch (...)
        {
            return false;
        }
    }

    template <typename T>
    inline std::string serializeObject(const T& object, int indent)
    {
        std::string out;
        if (!trySerializeObject(object, indent, out))
        {
            return "{}";
        }
        return out;
    }

    // The object's text inside a one-key wrapper, {"name":...}, joined without spaces.
    template <typename T>
    inline std::string serializeWrappedObject(const T& object, const std::string& wrapperKey, int indent)
    {
        std::string inner;
        if (!trySerializeObject(object, indent, inner))
        {
            return "{}";
        }
        try
        {
            return "{\"" + wrapperKey + "\":" + inner + "}";
        }
        catch (...)
        {
            return "{}";
        }
    }

    // Parses first and clears only after a successful parse, so unusable text leaves the
    // object untouched. A reader that raises (a required key) gives false.
    template <typename T>
    inline bool deserializeObject(T& object, const char* text)
    {
        if (text == nullptr || text[0] == '\0')
        {
            return false;
        }
        Json j;
        try
        {
            j = parseJson(text);
        }
        catch (...)
        {
            return false;
        }
        try
        {
            object.clear();
            from_json(j, object);
            return true;
        }
        catch (...)
        {
            return false;
        }
    }
}
