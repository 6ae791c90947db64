import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { AppMetadata, UpdateCheck } from "../shared/useDesktopBridge";
import { BrowserNotice, Row, Segmented, Switch, TabHeader, type TabProps } from "./controls";
import { Dialog } from "./Dialog";
import {
  MAKER_SITE,
  classifyUpdateError,
  describeLastChecked,
  downloadPercent,
  errorMessage,
  snoozeUntil,
} from "./logic";

// "under-way": a check answered while this tab's download runs or waits for the restart; the
// status line then tells of that download, not of the check's answer.
type CheckState = "idle" | "checking" | "available" | "up-to-date" | "under-way" | "error";
type DownloadState = "none" | "running" | "ready";
type InstallState = "idle" | "preparing" | "downloading" | "ready";
interface UpdateDialog {
  update: UpdateCheck;
  install: InstallState;
  bytes: number;
  total: number | null;
}

export default function UpdatesTab({
  bridge,
  snapshot,
  refresh,
  addToast,
  checkTrigger,
}: TabProps & { checkTrigger: number }) {
  const { t } = useTranslation();
  const desktop = bridge.available;
  const [metadata, setMetadata] = useState<AppMetadata | null>(null);
  const [checkState, setCheckState] = useState<CheckState>("idle");
  const [lastError, setLastError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<UpdateDialog | null>(null);
  const [latest, setLatest] = useState<string | undefined>(undefined);
  // Outlives the dialog: Escape closes it while the download goes on.
  const [download, setDownload] = useState<DownloadState>("none");
  const downloadRef = useRef<DownloadState>("none");
  const checking = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    bridge.getAppMetadata().then(
      (value) => alive.current && setMetadata(value),
      (error) => console.warn("get_app_metadata failed:", error),
    );
    return () => {
      alive.current = false;
    };
  }, [bridge]);

  const managedNotice = metadata?.updateNotice ?? null;

  const runCheck = useCallback(async () => {
    // A package manager brings the updates; its notice is all there is to show.
    if (!desktop || checking.current || managedNotice) return;
    checking.current = true;
    setCheckState("checking");
    setLastError(null);
    try {
      const result = await bridge.checkForUpdates();
      if (!alive.current) return;
      // While a download holds the updater a check answers "nothing available"; after it, the
      // same release is offered again until the restart. Neither is news to this tab.
      if (downloadRef.current !== "none") {
        setCheckState("under-way");
      } else if (result.available) {
        setCheckState("available");
        setLatest(result.latestVersion);
        setDialog({ update: result, install: "idle", bytes: 0, total: null });
      } else {
        setCheckState("up-to-date");
        addToast(t("updates.upToDate"), "success");
      }
      await refresh();
    } catch (error) {
      console.error("check for updates failed:", error);
      if (!alive.current) return;
      setCheckState("error");
      setLastError(errorMessage(error));
    } finally {
      checking.current = false;
    }
  }, [addToast, bridge, desktop, managedNotice, refresh, t]);

  // The trigger's value when the tab opened starts nothing; each later value starts one check.
  const lastTrigger = useRef(checkTrigger);
  useEffect(() => {
    if (checkTrigger !== 0 && checkTrigger !== lastTrigger.current) {
      lastTrigger.current = checkTrigger;
      void runCheck();
    }
  }, [checkTrigger, runCheck]);

  const markDownload = (state: DownloadState) => {
    downloadRef.current = state;
    setDownload(state);
  };

  const install = async () => {
    setDialog((d) => d && { ...d, install: "preparing" });
    markDownload("running");
    try {
      await bridge.downloadAndInstallUpdate((bytes, total) => {
        if (alive.current) setDialog((d) => d && { ...d, install: "downloading", bytes, total });
      });
      if (!alive.current) return;
      markDownload("ready");
      setDialog((d) => d && { ...d, install: "ready" });
    } catch (error) {
      console.error("download and install failed:", error);
      if (!alive.current) return;
      markDownload("none");
      setDialog(null);
      setCheckState("error");
      setLastError(errorMessage(error));
    }
  };

  const skip = async (version: string | undefined) => {
    if (!version) return;
    try {
      await bridge.setSetting("updates.skippedVersion", version);
      setDialog(null);
      await refresh();
    } catch (error) {
      console.error("skip version failed:", error);
    }
  };

  // The settings store may not know the snooze time; the user asked for later, so the dialog
  // closes either way.
  const later = async () => {
    try {
      await bridge.setSetting("updates.snoozedUntil", snoozeUntil(Date.now()));
    } catch (error) {
      console.warn("snooze update failed:", error);
    }
    setDialog(null);
    await refresh();
  };

  const restart = async () => {
    try {
      await bridge.restartApp();
    } catch (error) {
      console.error("restart failed:", error);
      addToast(errorMessage(error) || t("updates.restartFailed"), "error");
    }
  };

  const about = (
    <AboutSection
      version={desktop ? metadata?.version : "browser"}
      build={metadata ? (metadata.build ?? "") : null}
      commit={metadata ? (metadata.commit ?? "") : null}
    />
  );

  if (!desktop) {
    return (
      <section className="tab">
        <TabHeader heading={t("updates.heading")} subheading={t("updates.subheading")} />
        <BrowserNotice body={t("updates.browserModeBody")} />
        {about}
      </section>
    );
  }

  if (managedNotice) {
    return (
      <section className="tab">
        <TabHeader heading={t("updates.heading")} subheading={t("updates.subheading")} />
        <Row label={t("updates.currentVersion")}>
          <span data-testid="current-version">{metadata?.version}</span>
        </Row>
        <p className="status-line" data-testid="update-notice">
          {managedNotice}
        </p>
        {about}
      </section>
    );
  }

  const lastChecked = describeLastChecked(snapshot?.updates.lastCheckedAt, Date.now());
  const lastCheckedText =
    lastChecked.kind === "never"
      ? t("updates.never")
      : lastChecked.kind === "justNow"
        ? t("updates.justNow")
        : lastChecked.kind === "minutes"
          ? t("updates.minutesAgo", { count: lastChecked.count })
          : lastChecked.kind === "hours"
            ? t("updates.hoursAgo", { count: lastChecked.count })
            : lastChecked.text;
  const version = metadata?.version
    ? `${metadata.version}${metadata.build ? ` (${metadata.build})` : ""}`
    : t("common.unknown");

  const changeChannel = async (channel: "stable" | "beta") => {
    try {
      await bridge.setSetting("updates.channel", channel);
      await refresh();
      if (channel === "beta") addToast(t("updates.noBeta"));
    } catch (error) {
      console.error("set channel failed:", error);
      addToast(t("updates.channelFailed"), "error");
    }
  };

  const changeAutoCheck = async (enabled: boolean) => {
    try {
      await bridge.setSetting("updates.autoCheck", enabled);
      await refresh();
    } catch (error) {
      console.error("set auto-check failed:", error);
      addToast(t("updates.autoCheckFailed"), "error");
    }
  };

  return (
    <section className="tab">
      <TabHeader heading={t("updates.heading")} subheading={t("updates.subheading")} />
      <Row label={t("updates.currentVersion")}>
        <span data-testid="current-version">{version}</span>
      </Row>
      <Row label={t("updates.lastChecked")}>
        <span data-testid="last-checked">{lastCheckedText}</span>
      </Row>
      <Row label={t("updates.channel")} help={t("updates.channelHelp")}>
        <Segmented<"stable" | "beta">
          label={t("updates.channel")}
          value={snapshot?.updates.channel === "beta" ? "beta" : "stable"}
          options={[
            { value: "stable", label: t("updates.stable") },
            { value: "beta", label: t("updates.beta") },
          ]}
          onChange={(next) => void changeChannel(next)}
        />
      </Row>
      <Row label={t("updates.autoCheck")} help={t("updates.autoCheckHelp")}>
        <Switch
          label={t("updates.autoCheck")}
          checked={snapshot?.updates.autoCheck ?? true}
          onChange={(next) => void changeAutoCheck(next)}
        />
      </Row>
      <div className="check">
        <button
          type="button"
          className="primary"
          disabled={checkState === "checking"}
          onClick={() => void runCheck()}
        >
          {checkState === "checking" ? (
            <>
              <span className="spinner" aria-hidden="true" />
              {t("updates.checking")}
            </>
          ) : (
            t("updates.check")
          )}
        </button>
        <StatusLine state={checkState} error={lastError} latest={latest} download={download} />
        {checkState === "error" ? (
          <span className="error-actions">
            <button type="button" onClick={() => void runCheck()}>
              {t("updates.tryAgain")}
            </button>
            <button
              type="button"
              onClick={() => void bridge.openLogsFolder().catch((e) => console.warn("open logs failed:", e))}
            >
              {t("updates.viewLogs")}
            </button>
          </span>
        ) : null}
      </div>
      {about}
      {dialog ? (
        <UpdateDialogView
          dialog={dialog}
          onClose={() => setDialog(null)}
          onInstall={() => void install()}
          onSkip={() => void skip(dialog.update.latestVersion)}
          onLater={() => void later()}
          onCancel={() =>
            void bridge.cancelUpdate().catch((e) => console.warn("cancel update failed:", e))
          }
          onRestart={() => void restart()}
        />
      ) : null}
    </section>
  );
}

function StatusLine({
  state,
  error,
  latest,
  download,
}: {
  state: CheckState;
  error: string | null;
  latest: string | undefined;
  download: DownloadState;
}) {
  const { t } = useTranslation();
  let text = "";
  if (state === "up-to-date") text = t("updates.upToDate");
  else if (state === "under-way" && download === "running") text = t("updates.downloading");
  else if (state === "under-way" && download === "ready") text = t("updates.restartRequired");
  else if (state === "available") text = t("updates.available", { version: latest ?? "?" });
  else if (state === "error") {
    const message = error ?? "";
    const kind = classifyUpdateError(message);
    text =
      kind === "signature"
        ? t("updates.errorSignature")
        : kind === "disk"
          ? t("updates.errorDisk")
          : kind === "network"
            ? t("updates.errorNetwork")
            : message || t("updates.errorUnknown");
  }
  return text ? (
    <p className={state === "error" ? "status-line error" : "status-line"} data-testid="status-line">
      {text}
    </p>
  ) : null;
}

function AboutSection({
  version,
  build,
  commit,
}: {
  version: string | undefined;
  build: string | null;
  commit: string | null;
}) {
  const { t } = useTranslation();
  const unknown = t("common.unknown");
  const link = (href: string, label: string) => (
    <a href={href} target="_blank" rel="noopener noreferrer">
      {label}
    </a>
  );
  return (
    <section className="about" aria-label={t("updates.about")}>
      <h3 className="section">{t("updates.about")}</h3>
      {version === "browser" ? (
        <Row label={t("updates.currentVersion")}>
          <span>browser</span>
        </Row>
      ) : null}
      <Row label={t("updates.build")}>
        <span data-testid="about-build">{build ?? unknown}</span>
      </Row>
      <Row label={t("updates.commit")}>
        <span data-testid="about-commit">{commit ?? unknown}</span>
      </Row>
      <p className="links">
        {link(MAKER_SITE, t("updates.website"))}
        {link(`${MAKER_SITE}/licenses`, t("updates.licenses"))}
        {link(`${MAKER_SITE}/acknowledgements`, t("updates.acknowledgements"))}
      </p>
    </section>
  );
}

function UpdateDialogView({
  dialog,
  onClose,
  onInstall,
  onSkip,
  onLater,
  onCancel,
  onRestart,
}: {
  dialog: UpdateDialog;
  onClose: () => void;
  onInstall: () => void;
  onSkip: () => void;
  onLater: () => void;
  onCancel: () => void;
  onRestart: () => void;
}) {
  const { t } = useTranslation();
  const percent = downloadPercent(dialog.bytes, dialog.total);
  let footer;
  if (dialog.install === "idle") {
    footer = (
      <>
        <button type="button" onClick={onSkip}>
          {t("updates.skip")}
        </button>
        <button type="button" onClick={onLater}>
          {t("updates.later")}
        </button>
        <button type="button" className="primary" onClick={onInstall}>
          {t("updates.installNow")}
        </button>
      </>
    );
  } else if (dialog.install === "ready") {
    footer = (
      <>
        <span>{t("updates.restartRequired")}</span>
        <button type="button" onClick={onClose}>
          {t("updates.installOnQuit")}
        </button>
        <button type="button" className="primary" onClick={onRestart}>
          {t("updates.restartNow")}
        </button>
      </>
    );
  } else {
    const label = dialog.install === "preparing" ? t("updates.preparing") : t("updates.downloading");
    footer = (
      <>
        <div className="progress" role="progressbar" aria-valuenow={percent ?? undefined}>
          <div className="progress-fill" style={{ width: `${percent ?? 30}%` }} />
        </div>
        <span data-testid="progress-text">{percent === null ? label : `${label} (${percent}%)`}</span>
        <button type="button" onClick={onCancel}>
          {t("common.cancel")}
        </button>
      </>
    );
  }
  return (
    <Dialog title={t("updates.dialogTitle")} onClose={onClose} footer={footer}>
      <p>{t("updates.dialogVersion", { version: dialog.update.latestVersion ?? "?" })}</p>
      <h4>{t("updates.releaseNotes")}</h4>
      <p className="notes">{dialog.update.releaseNotes || t("updates.noNotes")}</p>
    </Dialog>
  );
}
