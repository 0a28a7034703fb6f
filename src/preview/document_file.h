// A document (the preview's PDF) written as the pictures are (png_output.h):
// to a temporary file beside its path, renamed into place once it is whole,
// so that a failed run leaves no half document and never removes anything
// it did not make. A path that names a device or a pipe is written to
// directly and never removed; a symbolic link is followed and stays.
//
// A process ended by SIGTERM, SIGINT, SIGHUP or SIGQUIT leaves no temporary
// file behind once remove_unfinished_document_on_signals() has been called
// (after remove_unfinished_picture_on_signals(), whose handlers it calls in
// turn), and still ends by that signal.
//
// Errors: returned as a message (empty on success), never thrown.
#pragma once

#include <cstdio>
#include <string>

namespace kestravo::preview {

class DocumentFile {
 public:
  DocumentFile() = default;
  ~DocumentFile();  // abandons a document that was not finished
  DocumentFile(const DocumentFile&) = delete;
  DocumentFile& operator=(const DocumentFile&) = delete;

  std::string open(const std::string& path);
  // Where the document's bytes go, while it is open.
  std::FILE* stream() const { return file_; }
  // Flushes the document and puts it in place.
  std::string finish();
  // Removes the temporary file, if one was made.
  void abandon();

 private:
  std::FILE* file_ = nullptr;
  std::string final_path_;
  std::string temp_path_;
};

void remove_unfinished_document_on_signals();

}  // namespace kestravo::preview
