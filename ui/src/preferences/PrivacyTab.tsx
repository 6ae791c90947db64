import { useTranslation } from "react-i18next";
import { Row, Switch, TabHeader, type TabProps } from "./controls";

type PrivacyPath = "privacy.telemetryEnabled" | "privacy.crashReportingEnabled";

export default function PrivacyTab({ bridge, snapshot, refresh, addToast }: TabProps) {
  const { t } = useTranslation();

  const write = async (path: PrivacyPath, value: boolean, what: string) => {
    try {
      await bridge.setSetting(path, value);
      await refresh();
    } catch (error) {
      console.error(`set ${path} failed:`, error);
      addToast(t("privacy.updateFailed", { what }), "error");
    }
  };

  const openLogs = async () => {
    try {
      await bridge.openLogsFolder();
    } catch (error) {
      console.error("open logs folder failed:", error);
      addToast(t("privacy.openLogsFailed"), "error");
    }
  };

  return (
    <section className="tab">
      <TabHeader heading={t("privacy.heading")} subheading={t("privacy.subheading")} />
      <div className="notice" role="note">
        <span>{t("privacy.notice")}</span>
      </div>
      <Row label={t("privacy.telemetry")} help={t("privacy.telemetryHelp")}>
        <Switch
          label={t("privacy.telemetry")}
          checked={snapshot?.privacy.telemetryEnabled ?? false}
          onChange={(next) => void write("privacy.telemetryEnabled", next, t("privacy.telemetryName"))}
        />
      </Row>
      <Row label={t("privacy.crashReports")} help={t("privacy.crashReportsHelp")}>
        <Switch
          label={t("privacy.crashReports")}
          checked={snapshot?.privacy.crashReportingEnabled ?? false}
          onChange={(next) =>
            void write("privacy.crashReportingEnabled", next, t("privacy.crashReportsName"))
          }
        />
      </Row>
      {bridge.available ? (
        <Row label={t("privacy.openLogs")} help={t("privacy.openLogsHelp")}>
          <button type="button" onClick={() => void openLogs()}>
            {t("privacy.openLogs")}
          </button>
        </Row>
      ) : null}
    </section>
  );
}
