// What the update checker shows, apart from the component: the label, when
// it is a button, and the download's progress.

export interface UpdateView {
  enabled: boolean;
  checking: boolean;
  updateAvailable: boolean;
  installing: boolean;
  progress: number;
  showUpToDate: boolean;
}

export interface Label {
  key: string;
  params?: Record<string, string>;
}

// The percentage as the label writes it: three characters, spaces first.
export function padProgress(progress: number): string {
  return String(Math.round(progress)).padStart(3, " ");
}

export function updateLabel(v: UpdateView): Label {
  if (!v.enabled) return { key: "footer.updateCheckingDisabled" };
  if (v.installing) {
    if (v.progress > 0 && v.progress < 100) return { key: "footer.downloading", params: { progress: padProgress(v.progress) } };
    if (v.progress >= 100) return { key: "footer.installing" };
    return { key: "footer.preparing" };
  }
  if (v.checking) return { key: "footer.checkingUpdates" };
  if (v.showUpToDate) return { key: "footer.upToDate" };
  if (v.updateAvailable) return { key: "footer.updateAvailable" };
  return { key: "footer.checkForUpdates" };
}

export function isClickable(v: UpdateView): boolean {
  return v.enabled && !v.checking && !v.installing && (v.updateAvailable || !v.showUpToDate);
}

// Whole percent of `received` out of `total`, 0 without a total, at most 100.
export function progressPercent(received: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, Math.round((received / total) * 100));
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

// Counts a download's events into the progress the label shows.
export class DownloadCounter {
  received = 0;
  total = 0;
  apply(e: DownloadEvent): number {
    if (e.event === "Started") {
      this.received = 0;
      this.total = e.data.contentLength ?? 0;
    } else if (e.event === "Progress") {
      this.received += e.data.chunkLength;
    }
    return progressPercent(this.received, this.total);
  }
}
