import { useEffect, useState } from "react";
import { listenDesktopEvent, type DesktopBridge, type QuotaStatus } from "../shared/useDesktopBridge";

interface QuotaResponse {
  tier?: string;
  skillCount?: number;
  skillLimit?: number | null;
}

const TIER_NAMES: Record<string, string> = { free: "Free", pro: "Pro", enterprise: "Enterprise" };

export function quotaFigures(status: QuotaStatus): { tier: string; usage: string; local: string } | null {
  const cache = status.cache as { response?: QuotaResponse } | null;
  const response = cache?.response;
  if (!response || typeof response.skillCount !== "number") return null;
  const tier = TIER_NAMES[response.tier ?? ""] ?? response.tier ?? "Free";
  const limit = typeof response.skillLimit === "number" ? String(response.skillLimit) : "unlimited";
  return {
    tier,
    usage: `${response.skillCount} of ${limit} skills`,
    local: `${status.localSkillCount} on this computer`,
  };
}

export function Quota({ bridge }: { bridge: DesktopBridge }) {
  const [status, setStatus] = useState<QuotaStatus | null>(null);
  const [unavailable, setUnavailable] = useState(false);

  useEffect(() => {
    let alive = true;
    let reported = false;
    const load = async () => {
      try {
        const next = await bridge.quotaGet();
        if (!alive) return;
        setStatus(next);
        setUnavailable(false);
        if (!reported && bridge.available) {
          reported = true;
          void bridge.quotaReportCount(next.localSkillCount);
        }
      } catch (error) {
        console.warn("quota_get failed:", error);
        if (alive) setUnavailable(true);
      }
    };
    void load();
    let stop: (() => void) | null = null;
    void listenDesktopEvent("quota://updated", () => void load()).then((unlisten) => {
      if (alive) stop = unlisten;
      else unlisten?.();
    });
    return () => {
      alive = false;
      stop?.();
    };
  }, [bridge]);

  const figures = status ? quotaFigures(status) : null;
  return (
    <section className="card" aria-labelledby="quota-heading">
      <h2 id="quota-heading">Usage</h2>
      {figures ? (
        <dl className="figures" data-testid="quota">
          <dt>Plan</dt>
          <dd>{figures.tier}</dd>
          <dt>Published</dt>
          <dd>{figures.usage}</dd>
          <dt>Local</dt>
          <dd>{figures.local}</dd>
        </dl>
      ) : (
        <p className="muted" data-testid="quota">
          {unavailable ? "Usage figures are not available here." : status ? "No usage figures yet." : "Loading…"}
        </p>
      )}
    </section>
  );
}
