import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { BrowserNotice, PathText, Row, TabHeader, type TabProps } from "./controls";
import { Dialog } from "./Dialog";
import { Select } from "./Select";
import { errorMessage } from "./logic";

const LOG_LEVELS = [
  ["error", "advanced.levelError"],
  ["warn", "advanced.levelWarn"],
  ["info", "advanced.levelInfo"],
  ["debug", "advanced.levelDebug"],
  ["trace", "advanced.levelTrace"],
] as const;

const LIFECYCLE = [
  ["ask", "advanced.lifecycleAsk", "advanced.lifecycleAskDescription"],
  ["use-existing", "advanced.lifecycleUseExisting", "advanced.lifecycleUseExistingDescription"],
  ["stop-and-replace", "advanced.lifecycleStopAndReplace", "advanced.lifecycleStopAndReplaceDescription"],
  ["run-alongside", "advanced.lifecycleRunAlongside", "advanced.lifecycleRunAlongsideDescription"],
] as const;

export default function AdvancedTab({ bridge, snapshot, refresh, addToast }: TabProps) {
  const { t } = useTranslation();
  const desktop = bridge.available;
  const [confirming, setConfirming] = useState(false);
  const cancelButton = useRef<HTMLButtonElement>(null);

  const write = async (path: string, value: string, failure: string) => {
    try {
      await bridge.setSetting(path, value);
      await refresh();
    } catch (error) {
      console.error(`set ${path} failed:`, error);
      addToast(failure, "error");
    }
  };

  const lifecycle = snapshot?.loom.lifecycleDefault ?? "ask";
  const description = LIFECYCLE.find(([value]) => value === lifecycle)?.[2];
  const path = desktop ? t("advanced.settingsPathDesktop") : t("advanced.settingsPathBrowser");

  const reveal = async () => {
    try {
      await bridge.revealSettingsFile();
    } catch (error) {
      console.error("reveal settings file failed:", error);
      addToast(t("advanced.revealFailed"), "error");
    }
  };

  // The defaults start nothing at login, so the registration goes too, by the switch's own
  // command; a registration that stays is said, not hidden behind "reset".
  const reset = async () => {
    try {
      await bridge.resetSettings();
    } catch (error) {
      console.error("reset settings failed:", error);
      addToast(t("advanced.resetFailed"), "error");
      setConfirming(false);
      return;
    }
    let autostartFailure: string | null = null;
    if (desktop) {
      try {
        await bridge.setAutostart(false);
      } catch (error) {
        console.error("turning launch at login off failed:", error);
        autostartFailure = errorMessage(error) || t("common.unknown");
      }
    }
    setConfirming(false);
    await refresh().catch((error) => console.error("refresh after reset failed:", error));
    if (autostartFailure === null) addToast(t("advanced.resetDone"), "success");
    else addToast(t("advanced.resetAutostartFailed", { reason: autostartFailure }), "error");
  };

  return (
    <section className="tab">
      <TabHeader heading={t("advanced.heading")} subheading={t("advanced.subheading")} />
      <Row label={t("advanced.logLevel")} help={t("advanced.logLevelHelp")} labelFor="log-level">
        <Select
          id="log-level"
          value={snapshot?.advanced.logLevel ?? "info"}
          options={LOG_LEVELS.map(([value, label]) => ({ value, label: t(label) }))}
          disabled={!desktop}
          onChange={(next) => void write("advanced.logLevel", next, t("advanced.logLevelFailed"))}
        />
      </Row>
      <h3 className="section">{t("advanced.lifecycleSection")}</h3>
      <Row label={t("advanced.lifecycle")} help={t("advanced.lifecycleHelp")}>
        <Select
          label={t("advanced.lifecycleName")}
          title={description ? t(description) : ""}
          value={lifecycle}
          options={LIFECYCLE.map(([value, label]) => ({ value, label: t(label) }))}
          disabled={!desktop}
          onChange={(next) => void write("loom.lifecycleDefault", next, t("advanced.lifecycleFailed"))}
        />
      </Row>
      <Row label={t("advanced.settingsFile")} help={t("advanced.settingsFileHelp")}>
        <PathText path={path} />
        <button
          type="button"
          onClick={() => {
            void bridge.copyToClipboard(path).then(() => addToast(t("advanced.copied")));
          }}
        >
          {t("advanced.copyPath")}
        </button>
        <button type="button" disabled={!desktop} onClick={() => void reveal()}>
          {t("advanced.reveal")}
        </button>
      </Row>
      <Row label={t("advanced.factoryReset")} help={t("advanced.factoryResetHelp")}>
        <button type="button" className="danger" onClick={() => setConfirming(true)}>
          {t("advanced.resetButton")}
        </button>
      </Row>
      {desktop ? null : <BrowserNotice body={t("common.browserModeBody")} withLink={false} />}
      {confirming ? (
        <Dialog
          title={t("advanced.resetTitle")}
          onClose={() => setConfirming(false)}
          initialFocus={cancelButton}
          footer={
            <>
              <button ref={cancelButton} type="button" onClick={() => setConfirming(false)}>
                {t("common.cancel")}
              </button>
              <button type="button" className="danger" onClick={() => void reset()}>
                {t("advanced.reset")}
              </button>
            </>
          }
        >
          <p>{t("advanced.resetBody")}</p>
        </Dialog>
      ) : null}
    </section>
  );
}
