// The live page's files, built into the server.
#pragma once

#include <cstddef>

struct Asset {
    const char *path;  // as requested, from "/"
    const char *type;  // Content-Type
    const unsigned char *data;
    std::size_t size;
};

// Null when there is no such file.
const Asset *findAsset(const char *path);
