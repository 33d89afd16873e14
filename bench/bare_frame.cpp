// The yardstick for the start-up benchmark: a wxWidgets program that shows an
// empty 300 x 500 frame and nothing else.

#include <wx/app.h>
#include <wx/frame.h>

class BareApp : public wxApp {
public:
    bool OnInit() override {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "BareFrame", wxDefaultPosition,
                                  wxSize(300, 500));
        frame->Show();
        return true;
    }
};

wxIMPLEMENT_APP(BareApp);
