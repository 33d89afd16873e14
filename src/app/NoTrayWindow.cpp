#include "src/app/NoTrayWindow.h"

#include <wx/button.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <utility>

#include "src/log/Log.h"

namespace kestrix {
namespace {

// The width that the longer texts (notice, hint) are wrapped to, in pixels.
constexpr int kTextWidth = 380;
constexpr int kBorder = 12;

wxString fromUtf8(const std::string& text) { return wxString::FromUTF8(text); }

// A label's text as it is: an "&" would otherwise mark a mnemonic and vanish.
wxString asLabel(const wxString& text) {
    wxString label = text;
    label.Replace("&", "&&");
    return label;
}
wxString asLabel(const std::string& text) { return asLabel(fromUtf8(text)); }

// Chinese puts no blanks between words: a line may break beside any of its
// characters, but not before a closing mark.
bool isWide(wxUniChar c) { return c.GetValue() >= 0x2E80; }
bool closes(wxUniChar c) {
    return wxString(L"\u3001\u3002\uFF0C\uFF1A\uFF1B\uFF01\uFF1F\uFF09\u300D\u300F\u201D\u300B")
               .Find(c) != wxNOT_FOUND;
}

// `text` with line breaks where a line would grow wider than `width` in
// `window`'s font: at a blank (which the break replaces), or beside a wide
// character. The toolkit's own wrapping breaks at blanks only.
wxString wrapped(const wxWindow& window, const wxString& text, int width) {
    wxString out;
    wxString line;
    std::size_t breakAt = wxString::npos;  // in `line`: where it may break
    bool atBlank = false;                  // whether that break is at a blank
    for (const wxUniChar c : text) {
        if (c == '\n') {
            out += line + '\n';
            line.clear();
            breakAt = wxString::npos;
            continue;
        }
        if (c == ' ') {
            breakAt = line.length();
            atBlank = true;
        } else if (!line.empty() && !closes(c) && (isWide(c) || isWide(line.Last()))) {
            breakAt = line.length();
            atBlank = false;
        }
        line += c;
        if (breakAt != wxString::npos && breakAt > 0 &&
            window.GetTextExtent(line).GetWidth() > width) {
            out += line.Left(breakAt) + '\n';
            line = line.Mid(breakAt + (atBlank ? 1 : 0));
            breakAt = wxString::npos;
        }
    }
    return out + line;
}

}  // namespace

NoTrayWindow::NoTrayWindow(const std::string& title, Actions actions)
    : wxFrame(nullptr, wxID_ANY, fromUtf8(title), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
      actions_(std::move(actions)) {
    SetBackgroundColour(wxColour("white"));
    status_ = new wxStaticText(this, wxID_ANY, "");
    wxFont bold = status_->GetFont();
    bold.MakeBold();
    status_->SetFont(bold);
    node_ = new wxStaticText(this, wxID_ANY, "");
    notice_ = new wxStaticText(this, wxID_ANY, "");
    toggle_ = new wxButton(this, wxID_ANY, "");
    exit_ = new wxButton(this, wxID_ANY, "");
    hint_ = new wxStaticText(this, wxID_ANY, "");

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(toggle_, 0, wxRIGHT, kBorder / 2);
    buttons->Add(exit_, 0);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(kBorder);
    for (wxStaticText* line : {status_, node_, notice_}) {
        column->Add(line, 0, wxLEFT | wxRIGHT, kBorder);
        column->AddSpacer(kBorder / 2);
    }
    column->Add(buttons, 0, wxLEFT | wxRIGHT | wxBOTTOM, kBorder);
    column->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT, kBorder);
    column->Add(hint_, 0, wxALL, kBorder);
    SetSizer(column);

    // The toolkit's handlers must not see an exception.
    const auto guarded = [](const std::function<void()>& action) {
        try {
            if (action) {
                action();
            }
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("NoTrayWindow error=") + e.what());
        }
    };
    toggle_->Bind(wxEVT_BUTTON, [this, guarded](wxCommandEvent&) { guarded(actions_.toggle); });
    exit_->Bind(wxEVT_BUTTON, [this, guarded](wxCommandEvent&) { guarded(actions_.exit); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        if (event.CanVeto()) {
            event.Veto();
            Iconize(true);
            return;
        }
        Destroy();
    });
}

void NoTrayWindow::show(const State& state) {
    const bool first = !IsShown();
    if (state == shown_ && !first) {
        return;
    }
    if (state.icon != shown_.icon) {
        const wxImage picture(wxString(state.icon.native()), wxBITMAP_TYPE_PNG);
        if (picture.IsOk()) {
            wxIcon icon;
            icon.CopyFromBitmap(wxBitmap(picture));
            SetIcon(icon);
        }
    }
    status_->SetLabel(asLabel(state.status));
    node_->SetLabel(asLabel(state.node));
    node_->Show(!state.node.empty());
    notice_->SetLabel(asLabel(wrapped(*notice_, fromUtf8(state.notice), kTextWidth)));
    notice_->Show(!state.notice.empty());
    toggle_->SetLabel(asLabel(state.toggle));
    toggle_->Enable(state.toggleEnabled);
    exit_->SetLabel(asLabel(state.exit));
    hint_->SetLabel(asLabel(wrapped(*hint_, fromUtf8(state.hint), kTextWidth)));
    shown_ = state;
    Layout();
    Fit();
    if (first) {
        Centre();
        Show();
    }
}

}  // namespace kestrix
