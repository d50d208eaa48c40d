#pragma once

#include <cstdint>
#include <vector>

#include "panel/widgets/command.h"
#include "panel/widgets/host_controller.h"

// The tray menu, whatever draws it: its entries in display order and their
// commands. Only the GUI thread reads or changes it. A drawing back-end
// overrides the list operations by calling these first and then changing
// what it shows the same way.
class MenuImp {
public:
    MenuImp() = default;
    MenuImp(const MenuImp&) = delete;
    MenuImp& operator=(const MenuImp&) = delete;
    virtual ~MenuImp() = default;

    // Shows the start entry while the host does not run and the stop entry
    // while it runs.
    virtual void refreshServerItem(HostController& host);
    virtual void addItem(const MenuItem& item);
    // Removes every entry with the id.
    virtual void removeItem(int32_t id);
    // Puts item before the first entry with oldId (at the end when there is
    // none), then removes every entry with oldId: the new item stays only
    // when its own id differs.
    virtual void replaceItem(int32_t oldId, const MenuItem& item);
    // Runs the first entry with id: true when it ran without a standard
    // exception.
    virtual bool execute(int32_t id);
    // An entry that is disabled stays drawn but cannot be chosen.
    virtual void enableItem(int32_t id, bool enabled) = 0;
    // Every entry's label again from the catalogue.
    virtual void retranslate() = 0;

    // A copy of the first entry with id; std::logic_error
    // "menu item not found" when there is none.
    MenuItem findItem(int32_t id) const;
    const std::vector<MenuItem>& items() const { return items_; }

private:
    std::vector<MenuItem> items_;
};
