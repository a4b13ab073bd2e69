#pragma once

#include <string>
#include <string_view>

// A file sent in a multipart/form-data body, as a browser's upload form and
// `curl -F` send it.

namespace web {

// Whether a Content-Type value names multipart/form-data.
bool IsFormData(std::string_view content_type);

// The bytes of the form's one file part (a part whose Content-Disposition
// names a filename), as a view into body; the other fields of the form are
// passed over. False with a plain reason for a form without a boundary, one
// that is cut or malformed, or one with no file or with several.
bool FormFileBytes(std::string_view body, std::string_view content_type, std::string_view& file,
                   std::string& reason);

}  // namespace web
