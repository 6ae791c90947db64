// The smallest wxWebView program: the baseline the shell's start-up and memory are compared with.
// Shows about:blank, or the address given as its one argument.

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/webview.h>

class MinimalApp : public wxApp {
 public:
  bool OnInit() override {
    const wxString url = argc > 1 ? argv[1] : wxString("about:blank");
    // The toolkit owns top-level frames and their children.
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Minimal WebView");
    frame->SetClientSize(1280, 800);
    auto* view = wxWebView::New(frame, wxID_ANY, url);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(view, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Show();
    return true;
  }
};

wxIMPLEMENT_APP(MinimalApp);
