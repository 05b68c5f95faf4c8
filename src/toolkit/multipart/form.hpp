#pragma once
// A whole multipart form read from a Reader: small values in memory, file
// parts streamed into temporary files that the form removes when it goes.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/multipart/reader.hpp"

namespace tavri::toolkit::multipart {

struct FileHeader {
  std::string filename;  // as sent
  PartHeader header;
  std::uint64_t size = 0;  // bytes stored
  std::string temp_path;   // the part's bytes, owned by the form
};

class Form {
 public:
  Form() = default;
  Form(Form&& other) noexcept;
  Form& operator=(Form&& other) noexcept;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
  ~Form();  // removes the temporary files

  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FileHeader>> files;

  // Removes every temporary file now.
  void RemoveAll();

 private:
  friend Result<Form> ReadForm(Reader&, const std::string&, std::uint64_t);
  std::vector<std::string> temps_;
};

// Reads every part. Parts without a form name are skipped; a part with a file
// name goes to a new file (mode 0600) in temp_dir, any other part's value is
// kept in memory, all values together at most max_value_bytes. On failure
// nothing is left in temp_dir.
Result<Form> ReadForm(Reader& reader, const std::string& temp_dir, std::uint64_t max_value_bytes);

}  // namespace tavri::toolkit::multipart
