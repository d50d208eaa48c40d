/*
 * Keeps the menu's entries in a vector whose order is the display order, and finds them by id with
 * linear scans. Ids may repeat: lookups take the first match, removal takes them all. The host
 * entry is swapped through the virtual replaceItem, so a drawing back-end follows the change.
 */
#include "panel/widgets/menu_imp.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

void MenuImp::addItem(const MenuItem& item) {
    items_.push_back(item);
}

void MenuImp::removeItem(int32_t id) {
    std::erase_if(items_, [id](const MenuItem& item) { return item.id() == id; });
}

void MenuImp::replaceItem(int32_t oldId, const MenuItem& item) {
    const auto first = std::find_if(items_.begin(), items_.end(),
                                    [oldId](const MenuItem& entry) { return entry.id() == oldId; });
    // Inserting before removing keeps the place: in 4, 1, 6 the new 2 lands before 1, giving 4, 2,
    // 6.
    items_.insert(first, item);
    // The model's own removal: a back-end changes its drawn entry itself.
    MenuImp::removeItem(oldId);
}

MenuItem MenuImp::findItem(int32_t id) const {
    for (const MenuItem& item : items_) {
        if (item.id() == id) {
            return item;
        }
    }
    throw std::logic_error("menu item not found");
}

bool MenuImp::execute(int32_t id) {
    try {
        // The copy shares ownership of the command, which thus outlives a change to the menu made
        // while it runs. An entry without a command counts as success.
        const MenuItem item = findItem(id);
        if (item.command) {
            item.command->execute();
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void MenuImp::refreshServerItem(HostController& host) {
    if (items_.empty()) {
        return;
    }
    const bool running = host.isHostRunning();
    const int32_t wanted = running ? kCommandStopHost : kCommandStartHost;
    const int32_t other = running ? kCommandStartHost : kCommandStopHost;
    if (std::any_of(items_.begin(), items_.end(),
                    [wanted](const MenuItem& item) { return item.id() == wanted; })) {
        return;
    }
    // With neither host entry in a non-empty menu, the wanted one is appended at the end.
    replaceItem(other,
                MenuItem{running ? "QSCP-000002" : "QSCP-000001", host.createCommand(wanted)});
}
