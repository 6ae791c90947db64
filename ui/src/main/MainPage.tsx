import { useEffect } from "react";
import * as plugins from "../shared/plugins";
import { useDesktopBridge, type DesktopBridge } from "../shared/useDesktopBridge";
import { useAccountSummary } from "./account";
import { ProjectFolder } from "./ProjectFolder";
import { Quota } from "./Quota";
import { SignIn } from "./SignIn";
import { createSubmissionNotifier, watchSubmissions } from "./submissions";
import { pageTelemetry } from "./telemetry";
import { AppUpdaterProvider, updateStatusText, useUpdater } from "./updater";

function UpdateBadge() {
  const updater = useUpdater();
  if (!updater) return null;
  const text = updateStatusText(updater);
  if (!text) return null;
  if (updater.managedNotice) {
    return (
      <div className="update-badge" role="status">
        <span>{text}</span>
      </div>
    );
  }
  const busy = updater.phase === "installing" || updater.phase === "restarting";
  return (
    <div className="update-badge" role="status">
      <span>{text}</span>
      {updater.offered && !busy ? (
        <button type="button" onClick={() => void updater.installAndRestart()}>
          {updater.phase === "ready" ? "Restart" : "Install"}
        </button>
      ) : null}
      <button type="button" onClick={() => void updater.openDetails()}>
        Details
      </button>
    </div>
  );
}

function AccountChip() {
  const account = useAccountSummary();
  return (
    <div className="account" data-testid="account">
      {account.signedIn && account.avatarUrl ? (
        <img src={account.avatarUrl} alt="" width={20} height={20} />
      ) : null}
      <span>{account.signedIn ? account.login : "Signed out"}</span>
      <span className="tier">{account.tier}</span>
    </div>
  );
}

// Follows the user's submissions for notifications, and counts the stream's events for usage
// telemetry, while the page runs.
function useSubmissionNotifications(bridge: DesktopBridge) {
  useEffect(() => {
    const notifier = createSubmissionNotifier({ notifications: plugins, openUrl: bridge.openExternalUrl });
    return watchSubmissions(notifier, pageTelemetry());
  }, [bridge]);
}

export function MainPage() {
  const bridge = useDesktopBridge();
  useSubmissionNotifications(bridge);
  return (
    <AppUpdaterProvider bridge={bridge}>
      <div className="main-page">
        <header className="main-header">
          <h1>Zezud Loom</h1>
          <AccountChip />
        </header>
        <main className="main-body">
          <UpdateBadge />
          <div className="cards">
            <ProjectFolder bridge={bridge} />
            <SignIn bridge={bridge} />
            <Quota bridge={bridge} />
          </div>
        </main>
      </div>
    </AppUpdaterProvider>
  );
}
