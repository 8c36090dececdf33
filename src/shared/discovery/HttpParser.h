#pragma once

#include <cstddef>

// The HTTP/1.x response and header reader of the configuration fetcher and the SSDP reader.
// Nothing is copied: names and values point into the caller's buffer.
struct phr_header
{
    const char* name; // null for a continuation line
    size_t name_len;
    const char* value;
    size_t value_len;
};

// The length of the header block (status line to the empty line inclusive), -1 when malformed or
// when more headers come than *num_headers allows, -2 when more bytes are needed. *num_headers
// returns the number of complete headers in every case. Lines may end in LF or CR LF.
int phr_parse_response(const char* buf, size_t len, int* minor_version, int* status, const char** msg, size_t* msg_len,
                       struct phr_header* headers, size_t* num_headers, size_t last_len);

// Header lines alone, up to and including the empty line; the same results.
int phr_parse_headers(const char* buf, size_t len, struct phr_header* headers, size_t* num_headers, size_t last_len);
