#pragma once

// Private to the framework: serves the application's scheme from the compiled-in asset table.

#include <wx/webview.h>

namespace orrery::framework {

// Answers every request of the application's scheme with a file of the asset table (the main
// page for an unknown path), decompressed afresh into memory.
class AppSchemeHandler : public wxWebViewHandler {
 public:
  AppSchemeHandler();
  wxFSFile* GetFile(const wxString& uri) override;
};

// Makes `webview`, created with wxWebView::New() but not yet Create()d, serve the application's
// scheme. Call it before the web view's first navigation.
void install_app_scheme(wxWebView& webview);

// Lets the application's pages in a created web view load one another's files (module scripts,
// styles): the web engine otherwise keeps each document of a local scheme apart from the rest.
void allow_app_pages_together(wxWebView& webview);

}  // namespace orrery::framework
