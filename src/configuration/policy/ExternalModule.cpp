/*
 * Resets an external module's description and converts it to and from JSON, keeping its free-form
 * configuration as a JSON value of whatever kind was supplied.
 */
#include "configuration/policy/ExternalModule.h"

namespace ConfigurationObjects
{
    void ExternalModule::clear()
    {
        name.clear();
        file.clear();
        // The old kind outlives a reset: after {"rate":8000}, reading JSON without this key leaves
        // {}.
        emptyInPlace(configuration);
    }

    void ExternalModule::emptyInPlace(Json& value)
    {
        switch (value.type())
        {
        case Json::value_t::object: value = Json::object(); break;
        case Json::value_t::array: value = Json::array(); break;
        case Json::value_t::string: value = ""; break;
        case Json::value_t::number_integer: value = Json::number_integer_t(0); break;
        // The explicit unsigned type matters: a plain 0 would turn the value into a signed integer
        // kind.
        case Json::value_t::number_unsigned: value = Json::number_unsigned_t(0); break;
        case Json::value_t::number_float: value = 0.0; break;
        case Json::value_t::boolean: value = false; break;
        default: break;
        }
    }

    void to_json(Json& j, const ExternalModule& p)
    {
        j = Json{{"name", p.name}, {"file", p.file}, {"configuration", p.configuration}};
    }

    void from_json(const Json& j, ExternalModule& p)
    {
        p.clear();
        getOptional("name", p.name, j, EMPTY_STRING);
        getOptional("file", p.file, j, EMPTY_STRING);
        if (j.is_object() && j.contains("configuration"))
        {
            // Copied as it stands, whatever its kind, an explicit null included.
            p.configuration = j.at("configuration");
        }
    }
}
