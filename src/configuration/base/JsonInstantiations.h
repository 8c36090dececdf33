#pragma once

// The JSON library's serializer and parsers, compiled once in the foundation library rather than
// in every source that writes or reads a document: their code is the bulk of what such a source
// would otherwise compile.

#include <nlohmann/json.hpp>

#include <string>

namespace nlohmann::detail
{
    extern template class serializer<json>;
    extern template class json_sax_dom_parser<json>;
    extern template class json_sax_dom_callback_parser<json>;
    extern template class lexer<json, iterator_input_adapter<const char*>>;
    extern template class parser<json, iterator_input_adapter<const char*>>;
    extern template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
    extern template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
}

namespace nlohmann
{
    extern template class basic_json<>;
}
