// md4.h - MD4 (RFC 1320) behind the "MD4" hash record; its instances have
// the MD5 layout (struct MD5) with their own class magic.
#pragma once

#include "security/md5.h"

#define MD4_MAGIC 0x34d3ce13u

HASH_DECLARE_OPS(MD4)
