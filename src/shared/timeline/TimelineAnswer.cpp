/*
 * Builds the JSON answer by joining text: each accepted row goes onto one comma-separated string,
 * and success() wraps that string in the totals. No JSON object sorts the outer keys, so their
 * order is the order of the statements here. Rows have to be added before success(), which changes
 * nothing and can be called again.
 */
#include "shared/timeline/TimelineAnswer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace
{
    std::string quoted(std::string text)
    {
        // Bytes that are not UTF-8 become U+FFFD; the library's default handler would throw on
        // them.
        return nlohmann::json(std::move(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    std::string columnText(sqlite3_stmt* statement, int column)
    {
        const unsigned char* text = sqlite3_column_text(statement, column);
        return text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }

    std::string number(double value) { return nlohmann::json(value).dump(); }
}

bool TimelineAnswer::add(const std::string& row)
{
    // The extra 1 is the comma, counted for the first row too: a first row of 15,999,999 bytes
    // fits, one of 16,000,000 does not.
    if (_rows.size() + row.size() + 1 > kMaxRowBytes)
    {
        return false;
    }
    _rows += _count == 0 ? "" : ",";
    _rows += row;
    ++_count;
    return true;
}

bool TimelineAnswer::addRecord(sqlite3_stmt* statement)
{
    const int columns = sqlite3_column_count(statement);
    if (!_columnsKnown)
    {
        // The map sorts by name and a later duplicate overwrites an earlier one: columns b, a, b
        // give a=1 and b=2, so _columns becomes 1, 2.
        std::map<std::string, int> byName;
        for (int i = 0; i < columns; ++i)
        {
            const char* name = sqlite3_column_name(statement, i);
            byName[name != nullptr ? name : ""] = i;
        }
        for (const auto& [name, column] : byName)
        {
            _columns.push_back(column);
        }
        _columnsKnown = true;
    }
    std::string row = "{";
    for (const int column : _columns)
    {
        const char* name = sqlite3_column_name(statement, column);
        row += row.size() > 1 ? "," : "";
        row += quoted(name != nullptr ? name : "");
        row += ":";
        row += quoted(columnText(statement, column));
        // Ends an oversized record early; add() makes the exact check.
        if (row.size() > kMaxRowBytes)
        {
            return false;
        }
    }
    row += "}";
    return add(row);
}

bool TimelineAnswer::addEvent(const nlohmann::json& event, uint64_t started, uint64_t ended)
{
    if (!add(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))
    {
        return false;
    }
    _earliestStart = std::min(_earliestStart, started);
    _latestEnd = std::max(_latestEnd, ended);
    return true;
}

std::string TimelineAnswer::success(double execMs) const
{
    std::string text;
    text.reserve(_rows.size() + 160);
    text += "{\"count\":" + std::to_string(_count);
    if (_records)
    {
        text += ",\"execMs\":" + number(execMs) + ",\"records\":[";
        text += _rows;
        text += "]";
    }
    else
    {
        // Without events the bounds still hold their starting values, so both keys are left out.
        if (_count > 0)
        {
            text += ",\"ended\":" + std::to_string(_latestEnd);
        }
        text += ",\"events\":[";
        text += _rows;
        text += "],\"execMs\":" + number(execMs);
        if (_count > 0)
        {
            text += ",\"started\":" + std::to_string(_earliestStart);
        }
    }
    text += ",\"success\":true}";
    return text;
}

std::string TimelineAnswer::failure(const std::string& error, double execMs)
{
    return "{\"errorMessage\":" + quoted(error) + ",\"execMs\":" + number(execMs) + ",\"success\":false}";
}

void TimelineAnswer::outOfMemory(std::string& reserved, double execMs)
{
    char text[kOutOfMemoryCapacity];
    const int length = std::snprintf(
        text, sizeof text, "{\"errorMessage\":\"out of memory [dberror=%d]\",\"execMs\":%.3f,\"success\":false}",
        SQLITE_NOMEM, execMs);
    // snprintf returns the length the full text would have had, so it is clamped to the 95
    // characters the array can hold.
    reserved.assign(text, static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof text) - 1)));
}
