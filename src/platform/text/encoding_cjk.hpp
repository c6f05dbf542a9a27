#pragma once
// The multi-byte decoders of the Encoding Standard (internal to platform/text). The state
// machines are the standard's own; their index tables are read once from ICU converters,
// with corrections where ICU's tables differ from the standard's indexes.

#include <string>
#include <string_view>

namespace quorvale::platform::text::cjk {

std::string decode_gb18030(std::string_view bytes);  // also GBK
std::string decode_big5(std::string_view bytes);
std::string decode_euc_jp(std::string_view bytes);
std::string decode_iso_2022_jp(std::string_view bytes);
std::string decode_shift_jis(std::string_view bytes);
std::string decode_euc_kr(std::string_view bytes);

}  // namespace quorvale::platform::text::cjk
