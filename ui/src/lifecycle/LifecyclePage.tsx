import { useEffect, useState } from "react";
import { InstancesView } from "./InstancesView";
import { LifecycleModal } from "./LifecycleModal";
import { isInstancesMode } from "./logic";

export const DOCUMENT_TITLE = "Zezud Loom is already running";

export function LifecyclePage() {
  // The mode is fixed for the life of the page.
  const [instances] = useState(() => isInstancesMode(window.location.search));
  useEffect(() => {
    document.title = DOCUMENT_TITLE;
  }, []);
  return instances ? <InstancesView /> : <LifecycleModal />;
}
