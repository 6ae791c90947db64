import { useDesktopBridge } from "../shared/useDesktopBridge";
import { useAccountSummary } from "./account";
import { AppUpdaterProvider, updateStatusText, useUpdater } from "./updater";

function UpdateBadge() {
  const updater = useUpdater();
  if (!updater) return null;
  const text = updateStatusText(updater);
  if (!text) return null;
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

export function MainPage() {
  const bridge = useDesktopBridge();
  return (
    <AppUpdaterProvider bridge={bridge}>
      <div className="main-page">
        <header className="main-header">
          <h1>Zezud Loom</h1>
          <AccountChip />
        </header>
        <main className="main-body">
          <UpdateBadge />
        </main>
      </div>
    </AppUpdaterProvider>
  );
}
