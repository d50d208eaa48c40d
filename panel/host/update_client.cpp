#include "panel/host/update_client.h"

#include "common/basic_exception.h"
#include "common/error_log.h"
#include "common/hex.h"
#include "common/text_format.h"
#include "panel/host/host_api.h"
#include "panel/host/host_files.h"
#include "panel/net/host_switches.h"
#include "panel/net/library_version.h"
#include "panel/net/proxy_settings.h"
#include "panel/widgets/desktop_services.h"
#include "panel/widgets/panel_constants.h"
#include "panel/widgets/panel_messages.h"

namespace {

constexpr const char* kUserAgent = "QUOLT Signer";
constexpr int32_t kDescriptionTimeoutSeconds = 30;

std::string productName() {
    return std::string(panel::kProductName);
}

std::string progressText(const std::string& pattern, uint64_t now, uint64_t total) {
    return utils::format(pattern.c_str(), sizeText(now).c_str(), sizeText(total).c_str());
}

}  // namespace

WindowTransferMonitor::WindowTransferMonitor(std::unique_ptr<ProgressWindow> window,
                                             TransferProgress progress)
    : window_(std::move(window)), progress_(std::move(progress)) {}

bool WindowTransferMonitor::update(uint64_t total, uint64_t now) {
    if (total == 0) {
        return !window_->cancelRequested();
    }
    if (!textShown_) {
        textShown_ = true;
        window_->setText(progressText(progress_.text, now, total));
    }
    if (window_->cancelRequested()) {
        return false;
    }
    const ProgressSteps::Step step = steps_.advance(total, now);
    if (step.moveTo) {
        window_->setPercent(*step.moveTo);
        window_->setText(progressText(progress_.text, now, total));
    }
    if (step.done) {
        if (progress_.closeWhenDone) {
            window_->close();
        } else {
            window_->disableCancel();
        }
    }
    return true;
}

void WindowTransferMonitor::close() {
    window_->close();
}

TransferUi desktopTransferUi(std::shared_ptr<DesktopServices> desktop) {
    TransferUi ui;
    ui.desktop = desktop;
    ui.openMonitor =
        [desktop](const TransferProgress& progress) -> std::unique_ptr<TransferMonitor> {
        auto window = desktop->openProgressWindow(productName(), progressText(progress.text, 0, 0));
        return std::make_unique<WindowTransferMonitor>(std::move(window), progress);
    };
    return ui;
}

std::optional<UpdatePackage> downloadUpdate(const LibraryVersion& installed, const TransferUi& ui) {
    writeErrorLog("get update data");
    try {
        ProxyInfo proxy = currentProxyInfo();
        const bool direct = proxy.proxy.empty() && proxy.autoConfigUrl.empty();
        const UpdateServer server = updateServer();
        curl::Client client(server.host, server.port, curl::kVerifiedHttps, direct);
        if (!proxy.autoConfigUrl.empty()) {
            proxy = autoProxyForUrl(kUserAgent, proxy.autoConfigUrl,
                                    client.url(kUpdateDescriptionPath));
        }
        const Bytes description = performWithProxyAuth(
            client, proxy, {false, kUpdateDescriptionPath, "", ""}, "QSCP-006111",
            TransferProgress{"", false, true}, kDescriptionTimeoutSeconds, ui);
        const auto json = nlohmann::json::parse(description.begin(), description.end());
        const auto field = json.find("version");
        const std::string text =
            field != json.end() && field->is_string() ? field->get<std::string>() : "";
        const LibraryVersion offered = parseLibraryVersion(text);
        const std::string offeredText = libraryVersionText(offered);
        writeErrorLog("update version:" + offeredText);
        if (!isNewerThan(offered, installed)) {
            return std::nullopt;
        }
        const UpdateChoice choice = ui.desktop->askInstallUpdate(
            utils::format(panelCatalog.text("QSCP-001004"), productName().c_str()),
            utils::format(panelCatalog.text("QSCP-006110"), productName().c_str(),
                          offeredText.c_str()));
        if (choice == UpdateChoice::RemindLater) {
            writeErrorLog("remind later");
        } else if (choice == UpdateChoice::DontAskAgain) {
            setUpdateCheckEnabled(false);
        }
        if (choice != UpdateChoice::InstallNow) {
            return std::nullopt;
        }
        UpdatePackage package;
        package.archive = performWithProxyAuth(
            client, proxy, {false, kUpdateArchivePath, "", ""}, "QSCP-006112",
            TransferProgress{panelCatalog.textString("QSCP-006116"), false, true}, 0, ui);
        package.signature =
            performWithProxyAuth(client, proxy, {false, kUpdateSignaturePath, "", ""},
                                 "QSCP-006112", TransferProgress{}, 0, ui);
        return package;
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        return std::nullopt;
    }
}

void runUpdateCheck(const std::string& port, const std::function<LibraryVersion()>& installed,
                    const TransferUi& ui) {
    if (port.empty() || isUpdateInProgress() || !isUpdateCheckEnabled()) {
        return;
    }
    try {
        const auto package = downloadUpdate(installed(), ui);
        if (!package) {
            return;
        }
        writeErrorLog("do update");
        const nlohmann::json params = {{"archive", utils::toHex(package->archive)},
                                       {"sign", utils::toHex(package->signature)}};
        callHostApi(port, "v1/update", params,
                    TransferProgress{panelCatalog.textString("QSCP-006117"), true, false}, 0, ui);
    } catch (const BasicException& error) {
        ui.desktop->showMessage(productName(),
                                utils::format(panelCatalog.text("QSCP-006113"), error.what()),
                                MessageKind::Error);
    } catch (const UserCanceledOperation& error) {
        writeErrorLog(error.what());
    } catch (const std::exception& error) {
        writeErrorLog(error.what());
        ui.desktop->showMessage(productName(), error.what(), MessageKind::Error);
    }
}
