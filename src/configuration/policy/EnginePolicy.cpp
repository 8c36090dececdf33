#include "configuration/policy/EnginePolicy.h"

#include "configuration/base/JsonTextSafety.h"

namespace ConfigurationObjects
{
    bool EnginePolicy::trySerialize(int indent, std::string& out, std::string* failedField) const
    {
        if (trySerializeObject(*this, indent, out))
        {
            return true;
        }
        if (failedField != nullptr)
        {
            try
            {
                Json j;
                to_json(j, *this);
                *failedField = findInvalidUtf8Field(j);
            }
            catch (...)
            {
                failedField->clear();
            }
        }
        return false;
    }
}
