// The tray icon's menus, built anew at every opening from the current state.
// Every item's handler is bound on the menu that holds the item, for that
// item's id: ids repeat across menus (a node's id may equal a main-menu id),
// and the binding keeps them apart.

#include <wx/menu.h>

#include <climits>
#include <functional>
#include <optional>

#include "src/app/TaskBarIcon.h"
#include "src/config/Config.h"
#include "src/config/NodeFields.h"
#include "src/settings/Settings.h"

namespace kestrix {
namespace {

wxString text(std::string_view key) {
    return wxString::FromUTF8(Settings::get_text(key));
}

// Text from outside (node names, countries, e-mail) shown as it is: an "&"
// would otherwise mark a mnemonic and vanish.
wxString literal(const std::string& value) {
    wxString label = wxString::FromUTF8(value);
    label.Replace("&", "&&");
    return label;
}

// Appends a plain item and enables it or not. The item's own Enable is used
// rather than the menu's Enable(id): the menu's looks the id up through the
// submenus already appended, where a node may carry the same id.
wxMenuItem* appendPlain(wxMenu* menu, int id, const wxString& label, bool enabled) {
    wxMenuItem* item = menu->Append(id, label);
    item->Enable(enabled);
    return item;
}

// An item that carries the radio mark when `marked`, and no mark otherwise.
wxMenuItem* appendMarkable(wxMenu* menu, int id, const wxString& label, bool marked) {
    wxMenuItem* item = menu->Append(id, label, wxString(), marked ? wxITEM_RADIO : wxITEM_NORMAL);
    if (marked) {
        item->Check(true);
    }
    return item;
}

struct StateRow {
    const char* word;    // after "Status:"
    const char* toggle;  // the toggle's label
    bool toggleEnabled;
};

StateRow stateRow(int status) {
    switch (status) {
        case TaskBarIcon::STATUS_CLOSING:
            return {"closing", "closing", false};
        case TaskBarIcon::STATUS_OPEN:
            return {"vpn_open", "vpn_close", true};
        case TaskBarIcon::STATUS_OPENING:
            return {"opening", "opening", false};
        default:
            return {"vpn_close", "vpn_open", true};
    }
}

wxString updateLabel(int update_status) {
    switch (update_status) {
        case TaskBarIcon::UPDATE_STATUS_1:
            return text("updating_check");
        case TaskBarIcon::UPDATE_STATUS_2:
            return text("updating");
        case TaskBarIcon::UPDATE_STATUS_3:
            return text("updating_success");
        default:
            return text("update") + "(v" + wxString::FromUTF8(Settings::CRV) + ")";
    }
}

// One item per node, separators between them; the current node carries the
// radio mark. `bindItem` binds an appended item's id.
void fillNodeList(wxMenu* menu, const NodeList& nodes, std::optional<long long> current,
                  const std::function<void(int)>& bindItem) {
    bool first = true;
    for (const NodeRef& node : nodes) {
        const auto id = nodefields::integerValue(node->value("id", nlohmann::ordered_json()));
        // An id that is no usable menu id (negative ones are the toolkit's
        // own) gives no item.
        if (!id || *id < 0 || *id > INT_MAX) {
            continue;
        }
        if (!first) {
            menu->AppendSeparator();
        }
        first = false;
        const auto name = node->find("name");
        const std::string label =
            name == node->end() || name->is_null()
                ? std::string()
                : (name->is_string() ? name->get<std::string>() : name->dump());
        appendMarkable(menu, static_cast<int>(*id), literal(label), current == id);
        bindItem(static_cast<int>(*id));
    }
}

}  // namespace

wxMenu* TaskBarIcon::CreatePopupMenu() {
    auto* menu = new wxMenu;
    const auto plain = [&](int id, const wxString& label, bool enabled) {
        appendPlain(menu, id, label, enabled);
        menu->Bind(wxEVT_MENU, &TaskBarIcon::OnMenuItemClicked, this, id);
    };
    const StateRow row = stateRow(status);
    plain(MENU_TOGGLE_STATUS, text("vpn_status") + text(row.word), false);
    plain(MENU_TOGGLE_INDEX, text(row.toggle), row.toggleEnabled);
    menu->AppendSeparator();
    plain(MENU_REFRESH_NODES_INDEX, text("refresh_nodes"), true);
    menu->AppendSubMenu(isPremium() ? _create_country_menu() : _create_free_node_menu(),
                        text("vpn_node"));
    if (status == STATUS_OPEN) {
        menu->AppendSubMenu(_create_proxy_menu(), text("proxy"));
    } else {
        appendPlain(menu, MENU_PROXY_INDEX, text("proxy"), false);
    }
    menu->AppendSubMenu(_create_settings_menu(), text("vpn_settings"));
    plain(MENU_UPDATE_INDEX, updateLabel(update_status), update_status == UPDATE_STATUS_0);
    menu->AppendSeparator();
    plain(MENU_EXIT_INDEX, text("exit"), true);
    return menu;
}

NoTrayWindow::State TaskBarIcon::_noTrayState() const {
    const StateRow row = stateRow(status);
    NoTrayWindow::State state;
    state.status = Settings::get_text("vpn_status") + Settings::get_text(row.word);
    state.toggle = Settings::get_text(row.toggle);
    state.toggleEnabled = row.toggleEnabled;
    state.exit = Settings::get_text("exit");
    if (Config::current_node) {
        state.node = Settings::get_text("vpn_node") + ": " + textOf(*Config::current_node, "name");
    }
    // The tooltip's lines but its title: the window stands in for the icon.
    if (failover_.noneWorks()) {
        state.notice = Settings::get_text("no_node_tooltip");
    }
    if (!notice_.empty()) {
        state.notice += (state.notice.empty() ? "" : "\n") + notice_;
    }
    state.hint = Settings::get_text("no_tray") + "\n\n" + Settings::get_text("no_tray_gnome");
    state.icon = shownIcon_;
    return state;
}

wxMenu* TaskBarIcon::_create_settings_menu() {
    auto* menu = new wxMenu;
    menu->AppendSubMenu(_create_language_menu(), text("language"));
    menu->AppendSeparator();
    menu->AppendSubMenu(_create_account_menu(), text("accout"));
    menu->AppendSeparator();
    return menu;
}

wxMenu* TaskBarIcon::_create_language_menu() {
    auto* menu = new wxMenu;
    const nlohmann::ordered_json language =
        Settings::settings.value("language", nlohmann::ordered_json());
    const int english = MENU_LANGUAGE_INDEX * 100 + 1;
    const int chinese = MENU_LANGUAGE_INDEX * 100 + 2;
    appendMarkable(menu, english, text("english"), language == 1);
    menu->AppendSeparator();
    appendMarkable(menu, chinese, text("chinese"), language == 2);
    for (const int id : {english, chinese}) {
        menu->Bind(wxEVT_MENU, &TaskBarIcon::OnLanguageClicked, this, id);
    }
    return menu;
}

wxMenu* TaskBarIcon::_create_account_menu() {
    auto* menu = new wxMenu;
    const std::string email = textOf(Settings::data, "email");
    wxString account;
    if (!email.empty()) {
        const nlohmann::json type = Settings::data.value("member_type", nlohmann::json());
        const char* membership = type == 1   ? "user_bind_vip_1"
                                 : type == 3 ? "user_bind_vip_2"
                                             : "user_bind_vip_0";
        account = literal(email) + "(" + text(membership) + ")";
    } else {
        account = literal(textOf(Settings::data, "uid")) + "(" + text("user_unbind") + ")";
    }
    const int copy = MENU_ACCOUNT_INDEX * 100 + 1;
    const int logout = MENU_ACCOUNT_INDEX * 100 + 2;
    menu->Append(copy, account);
    menu->AppendSeparator();
    menu->Append(logout, text("logout"));
    for (const int id : {copy, logout}) {
        menu->Bind(wxEVT_MENU, &TaskBarIcon::OnAccoutClicked, this, id);
    }
    return menu;
}

wxMenu* TaskBarIcon::_create_proxy_menu() {
    auto* menu = new wxMenu;
    const std::pair<const char*, std::string> rows[] = {
        {"proxy_type", Config::proxy_type},
        {"proxy_server", Config::proxy_address},
        {"proxy_port", std::to_string(Config::proxy_port)},
    };
    int number = 0;
    for (const auto& [key, value] : rows) {
        if (number > 0) {
            menu->AppendSeparator();
        }
        const int id = MENU_PROXY_INDEX * 100 + ++number;
        menu->Append(id, text(key) + ":" + wxString::FromUTF8(value));
        menu->Bind(wxEVT_MENU, &TaskBarIcon::OnProxyItemClicked, this, id);
    }
    return menu;
}

wxMenu* TaskBarIcon::_create_country_menu() {
    auto* menu = new wxMenu;
    if (Config::countries.empty()) {
        return menu;
    }
    const std::string country =
        Config::current_node ? textOf(*Config::current_node, "country") : std::string();
    appendPlain(menu, MENU_TOGGLE_STATUS, literal(fillText(Settings::get_text("line"), country)),
                false);
    for (const std::string& name : Config::countries) {
        menu->AppendSeparator();
        menu->AppendSubMenu(_create_node_menu(name), literal(name));
    }
    return menu;
}

wxMenu* TaskBarIcon::_create_free_node_menu() {
    // For users who are not premium, the choice list holds the recommended nodes.
    auto* menu = new wxMenu;
    fillNodeList(menu, Config::nodes, currentNodeId(),
                 [&](int id) { menu->Bind(wxEVT_MENU, &TaskBarIcon::OnNodeClicked, this, id); });
    return menu;
}

wxMenu* TaskBarIcon::_create_node_menu(const std::string& country) {
    auto* menu = new wxMenu;
    if (const NodeList* group = Config::countries_dict.find(country)) {
        fillNodeList(menu, *group, currentNodeId(), [&](int id) {
            menu->Bind(wxEVT_MENU, &TaskBarIcon::OnNodeClicked, this, id);
        });
    }
    return menu;
}

}  // namespace kestrix
