// Owning pointers for the C handles the network client holds: curl's easy and multi handles and
// header lists, and stdio files. Any thread, one owner at a time.
#pragma once

#include <curl/curl.h>

#include <cstdio>

#include "base/unique_handle.h"

namespace bv {

// std::fclose itself may not be named as a template argument.
inline void closeFile(FILE* file) { std::fclose(file); }

using EasyPtr = UniqueHandle<CURL, curl_easy_cleanup>;
using MultiPtr = UniqueHandle<CURLM, curl_multi_cleanup>;
using SlistPtr = UniqueHandle<curl_slist, curl_slist_free_all>;
using FilePtr = UniqueHandle<FILE, closeFile>;

}  // namespace bv
