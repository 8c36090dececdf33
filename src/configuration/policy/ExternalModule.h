#pragma once

#include "configuration/base/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{
    // A codec module in a dynamic library, loaded by the engine; `configuration` is handed to
    // the module as compact JSON text.
    class ExternalModule : public ConfigurationObjectBase
    {
    public:
        void clear();

        // Keeps the value's kind: an object becomes {}, a number 0, null stays null.
        static void emptyInPlace(Json& value);

        std::string name;
        std::string file;
        Json configuration;
    };

    void to_json(Json& j, const ExternalModule& p);
    void from_json(const Json& j, ExternalModule& p);
}
