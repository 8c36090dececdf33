#pragma once

// The parts of a URL, pointing into the text yuarel_parse split in place; null when absent.
struct yuarel
{
    char* scheme;
    char* username;
    char* password;
    char* host;
    int port;
    char* path; // without its leading slash
    char* query;
    char* fragment;
};

// Splits the writable text in place: scheme://[user:password@]host[:port][/path][?query][#fragment],
// or a relative reference starting with "/". 0, or -1 when it is not such a URL.
int yuarel_parse(struct yuarel* url, char* text);
