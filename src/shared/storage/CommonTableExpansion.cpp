/*
 * Estimates how many copies of common table expressions SQLite would make while preparing a text,
 * without parsing the SQL fully. The text is cut into tokens, the WITH definitions are picked out
 * of them, and each use of a defined name becomes an edge from the body around it to the node of
 * that name. count() then walks this graph depth first, and the results of the names used outside
 * every body are added up. Tokens and map keys are views into the caller's text, which must stay
 * alive throughout. Where scope is unclear the estimate errs upwards, and sums stop at kSaturated.
 */
#include "shared/storage/CommonTableExpansion.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
    // Quoted names are kept apart from words so that "with" in quotes is taken as a name and not
    // as the keyword.
    struct Token
    {
        enum Kind
        {
            word,   // keyword or bare identifier
            quoted, // "name", `name` or [name]
            other,  // a string literal or one punctuation character
        } kind;
        std::string_view text; // the punctuation character for `other`
    };

    char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

    bool sameName(std::string_view a, std::string_view b)
    {
        // The sizes must be compared first, since std::equal reads as many characters of `b` as
        // `a` has.
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
    }

    struct NameHash
    {
        size_t operator()(std::string_view name) const
        {
            size_t hash = 14695981039346656037u;
            for (const char c : name)
            {
                // Folding case before mixing gives names that NameEqual holds equal the same hash,
                // as the map requires.
                hash = (hash ^ static_cast<unsigned char>(lower(c))) * 1099511628211u;
            }
            return hash;
        }
    };

    struct NameEqual
    {
        bool operator()(std::string_view a, std::string_view b) const { return sameName(a, b); }
    };

    bool isWordByte(unsigned char c)
    {
        // Bytes from 0x80 up belong to words, which keeps a UTF-8 identifier in one token. Digits
        // do too, so a number is also a word.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c >= 0x80;
    }

    // The run quoted from `from` (its opening character) to its closing one, a doubled closing
    // character standing for itself; an unclosed run takes the rest of the text.
    struct Quoted
    {
        std::string_view content;
        size_t next;
    };

    // The content is the raw text between the quotes, with doubled closing characters left
    // doubled: "a""b" yields a""b.
    Quoted quotedAt(std::string_view sql, size_t from, char close)
    {
        size_t i = from + 1;
        while (i < sql.size())
        {
            if (sql[i] == close)
            {
                // A "]" cannot be doubled, so the first one closes a bracketed name.
                if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close)
                {
                    i += 2;
                    continue;
                }
                return {sql.substr(from + 1, i - from - 1), i + 1};
            }
            ++i;
        }
        return {sql.substr(from + 1), sql.size()};
    }

    std::vector<Token> tokenize(std::string_view sql)
    {
        std::vector<Token> tokens;
        size_t i = 0;
        while (i < sql.size())
        {
            const unsigned char c = static_cast<unsigned char>(sql[i]);
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v')
            {
                ++i;
            }
            else if (sql.compare(i, 2, "--") == 0)
            {
                const size_t end = sql.find('\n', i);
                i = end == std::string_view::npos ? sql.size() : end + 1;
            }
            else if (sql.compare(i, 2, "/*") == 0)
            {
                const size_t end = sql.find("*/", i + 2);
                i = end == std::string_view::npos ? sql.size() : end + 2;
            }
            else if (c == '\'')
            {
                i = quotedAt(sql, i, '\'').next;
                // The content of the literal is dropped, so words inside a string count neither as
                // keywords nor as uses of a name.
                tokens.push_back({Token::other, "'"});
            }
            else if (c == '"' || c == '`' || c == '[')
            {
                const Quoted quoted = quotedAt(sql, i, c == '[' ? ']' : static_cast<char>(c));
                tokens.push_back({Token::quoted, quoted.content});
                i = quoted.next;
            }
            else if (isWordByte(c))
            {
                size_t end = i;
                while (end < sql.size() && isWordByte(static_cast<unsigned char>(sql[end])))
                {
                    ++end;
                }
                tokens.push_back({Token::word, sql.substr(i, end - i)});
                i = end;
            }
            else
            {
                tokens.push_back({Token::other, sql.substr(i, 1)});
                ++i;
            }
        }
        return tokens;
    }

    bool isName(const Token& token) { return token.kind != Token::other; }

    // Tells whether token `i` is the given keyword or punctuation character, ignoring case. An
    // index past the end gives false, so callers may probe ahead without checking.
    bool is(const std::vector<Token>& tokens, size_t i, const char* text)
    {
        return i < tokens.size() &&
               (tokens[i].kind == Token::word || (tokens[i].kind == Token::other && text[1] == '\0')) &&
               sameName(tokens[i].text, text);
    }

    // For every "(" the index of its ")", the end when it has none.
    std::vector<size_t> matchingParentheses(const std::vector<Token>& tokens)
    {
        std::vector<size_t> match(tokens.size(), tokens.size());
        std::vector<size_t> open;
        for (size_t i = 0; i < tokens.size(); ++i)
        {
            if (tokens[i].kind != Token::other)
            {
                continue;
            }
            if (tokens[i].text == "(")
            {
                open.push_back(i);
            }
            else if (tokens[i].text == ")" && !open.empty())
            {
                // The innermost open parenthesis takes the ")". One with nothing open is ignored.
                match[open.back()] = i;
                open.pop_back();
            }
        }
        return match;
    }

    struct Definition
    {
        size_t nameAt;
        size_t bodyBegin; // the "("
        size_t bodyEnd;   // its ")"
    };

    // The definitions of every WITH clause, nested ones included.
    std::vector<Definition> definitionsOf(const std::vector<Token>& tokens)
    {
        const std::vector<size_t> match = matchingParentheses(tokens);
        std::vector<Definition> found;
        // Moves on by a single token even after a list has been read, so a WITH inside a body
        // already recorded is found as well.
        for (size_t at = 0; at < tokens.size(); ++at)
        {
            if (!is(tokens, at, "with"))
            {
                continue;
            }
            size_t i = at + 1;
            if (is(tokens, i, "recursive"))
            {
                ++i;
            }
            // Reads name, optional column list, AS, optional NOT and MATERIALIZED, then the body,
            // for as long as commas follow. Anything else ends this list but keeps the definitions
            // found so far.
            while (i < tokens.size() && isName(tokens[i]))
            {
                const size_t nameAt = i++;
                if (is(tokens, i, "("))
                {
                    // Without a ")" this index lies beyond the last token, where is() gives false
                    // and the list ends.
                    i = match[i] + 1;
                }
                if (!is(tokens, i, "as"))
                {
                    break;
                }
                ++i;
                if (is(tokens, i, "not"))
                {
                    ++i;
                }
                if (is(tokens, i, "materialized"))
                {
                    ++i;
                }
                if (!is(tokens, i, "("))
                {
                    break;
                }
                found.push_back({nameAt, i, match[i]});
                i = match[i] + 1;
                if (!is(tokens, i, ","))
                {
                    break;
                }
                ++i;
            }
        }
        return found;
    }

    uint64_t saturatingAdd(uint64_t a, uint64_t b)
    {
        // Cutting `b` before the addition and the sum after it keeps every result at or below
        // kSaturated.
        return std::min(CommonTableExpansion::kSaturated, a + std::min(b, CommonTableExpansion::kSaturated));
    }
}

namespace
{
    // Definitions that share a name (in any case) are one node, which costs what the dearest of
    // them costs: scopes are not followed, so the count never falls short.
    struct Node
    {
        std::vector<std::vector<size_t>> bodies; // per definition, the nodes its body names
        // Holds a result once `state` is done.
        uint64_t copies = 0;
        enum State
        {
            unvisited,
            inProgress,
            done,
        } state = unvisited;
    };

    // One plus what its body names, for each definition of the node; the dearest counts. A name of
    // a node still being counted is a recursive reference (or a circular one, which SQLite
    // refuses) and copies nothing. Iterative: a text can chain more definitions than a stack holds.
    void count(std::vector<Node>& nodes, size_t root)
    {
        // Stands in for one level of recursion: `body` and `name` say where to resume, `sum` adds
        // up the current definition, starting at 1 for its own copy, and `dearest` keeps the
        // largest sum so far.
        struct Frame
        {
            size_t node;
            size_t body = 0;
            size_t name = 0;
            uint64_t sum = 1;
            uint64_t dearest = 0;
        };
        std::vector<Frame> stack{{root}};
        nodes[root].state = Node::inProgress;
        while (!stack.empty())
        {
            // This reference is invalid once the stack grows, so the loop starts over right after
            // each push.
            Frame& frame = stack.back();
            Node& node = nodes[frame.node];
            // Every definition of this name has been counted, so the result is final and later
            // uses can take it without another walk.
            if (frame.body == node.bodies.size())
            {
                node.copies = frame.dearest;
                node.state = Node::done;
                stack.pop_back();
                continue;
            }
            const std::vector<size_t>& body = node.bodies[frame.body];
            if (frame.name == body.size())
            {
                frame.dearest = std::max(frame.dearest, frame.sum);
                frame.sum = 1;
                frame.name = 0;
                ++frame.body;
                continue;
            }
            Node& named = nodes[body[frame.name]];
            if (named.state == Node::unvisited)
            {
                // The mark is set before the push, so a name that leads back here is seen as in
                // progress and not entered again.
                named.state = Node::inProgress;
                stack.push_back({body[frame.name]});
                // `name` is not advanced, so the same use is met again when the named node is
                // done, and its copies are added then.
                continue;
            }
            if (named.state == Node::done)
            {
                // If b names a twice and c names b twice, a costs 1, b 1 + 1 + 1 = 3 and c 1 + 3 +
                // 3 = 7. Eight definitions chained this way reach 255.
                frame.sum = saturatingAdd(frame.sum, named.copies);
            }
            ++frame.name;
        }
    }
}

namespace CommonTableExpansion
{
    uint64_t copiesToPrepare(std::string_view sql)
    {
        const std::vector<Token> tokens = tokenize(sql);
        const std::vector<Definition> definitions = definitionsOf(tokens);
        std::unordered_map<std::string_view, size_t, NameHash, NameEqual> nodeOf;
        std::vector<Node> nodes;
        constexpr size_t kNone = SIZE_MAX;
        // These three tables tell, for each token, which definition has its name, its opening or
        // its closing parenthesis there.
        std::vector<size_t> definedAt(tokens.size(), kNone);
        std::vector<size_t> opensAt(tokens.size(), kNone);
        std::vector<size_t> closesAt(tokens.size(), kNone);
        std::vector<size_t> bodyOf(definitions.size());
        for (size_t d = 0; d < definitions.size(); ++d)
        {
            // The index offered is that of the next new node. It is kept if the name is new, while
            // a repeated name returns the existing node and gains another body.
            const auto [named, added] = nodeOf.emplace(tokens[definitions[d].nameAt].text, nodes.size());
            if (added)
            {
                nodes.emplace_back();
            }
            Node& node = nodes[named->second];
            bodyOf[d] = node.bodies.size();
            node.bodies.emplace_back();
            definedAt[definitions[d].nameAt] = d;
            opensAt[definitions[d].bodyBegin] = d;
            // A body left unclosed has no closing token, so it stays open to the end and owns
            // every later use not inside a deeper body.
            if (definitions[d].bodyEnd < tokens.size())
            {
                closesAt[definitions[d].bodyEnd] = d;
            }
        }
        // Each name of a definition, wherever it stands (SQLite resolves a name against the whole
        // WITH list, later definitions too), belongs to the innermost body around it.
        std::vector<size_t> topLevel;
        // The definitions whose bodies surround the current token, innermost last.
        std::vector<size_t> open;
        for (size_t at = 0; at < tokens.size(); ++at)
        {
            if (opensAt[at] != kNone)
            {
                open.push_back(opensAt[at]);
            }
            else if (closesAt[at] != kNone && !open.empty() && open.back() == closesAt[at])
            {
                open.pop_back();
            }
            else if (definedAt[at] == kNone && isName(tokens[at]))
            {
                // Matching goes by spelling alone, so a column or alias named like a definition
                // counts as a use too. The name at its own definition does not.
                const auto named = nodeOf.find(tokens[at].text);
                if (named == nodeOf.end())
                {
                    continue;
                }
                if (open.empty())
                {
                    topLevel.push_back(named->second);
                }
                else
                {
                    const size_t owner = nodeOf.find(tokens[definitions[open.back()].nameAt].text)->second;
                    nodes[owner].bodies[bodyOf[open.back()]].push_back(named->second);
                }
            }
        }
        uint64_t total = 0;
        // A name used twice at the top level is added twice but walked once. Definitions that no
        // top-level name leads to add nothing, and a text without WITH gives 0.
        for (const size_t node : topLevel)
        {
            if (nodes[node].state == Node::unvisited)
            {
                count(nodes, node);
            }
            total = saturatingAdd(total, nodes[node].copies);
        }
        return total;
    }
}
