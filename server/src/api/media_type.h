// Whether a request's Content-Type names JSON, decided before any byte of
// the body is read.
//
// JSON is the type "application" with the subtype "json" or any subtype whose
// suffix (the part after its last "+") is "json", compared without regard to
// ASCII case. Parameters (a charset, say) are parsed and ignored. The value
// must be visible ASCII and tabs only and must parse as a media type: a type
// token, "/", a subtype token, then parameters, each as ";", optional spaces,
// a token name, "=" and a token or quoted-string value. Anything else,
// a blank before a ";" or after the last parameter included, is not JSON.
#pragma once

#include <optional>
#include <string_view>

namespace mivo::server {

// `content_type` is the value of the request's first Content-Type header, or
// nothing when the request has none (which is not JSON).
bool is_json_content_type(std::optional<std::string_view> content_type);

}  // namespace mivo::server
