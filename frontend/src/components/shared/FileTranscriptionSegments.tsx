import { hasStart, isTimedList, segmentTimeLabel, type TimedSegment } from "../../pages/fileTranscription";

export interface FileTranscriptionSegmentsProps {
  segments: readonly TimedSegment[];
  onSegmentClick?: (segment: TimedSegment) => void;
  className?: string;
}

export function FileTranscriptionSegments({ segments, onSegmentClick, className }: FileTranscriptionSegmentsProps) {
  if (!isTimedList(segments)) {
    if (segments.length === 0) return null;
    return (
      <div className={`select-text whitespace-pre-wrap rounded-box bg-base-200 p-3 text-sm ${className ?? ""}`} data-testid="segments-block">
        {segments[0].text}
      </div>
    );
  }
  return (
    <div className={`divide-y divide-base-300 rounded-box border border-base-300 ${className ?? ""}`} data-testid="segments-list">
      {segments.map((s) => {
        const clickable = Boolean(onSegmentClick) && hasStart(s);
        const label = segmentTimeLabel(s);
        return (
          <div
            key={s.index}
            className={`flex flex-col gap-0.5 px-3 py-2 ${clickable ? "cursor-pointer hover:bg-base-200" : ""}`}
            onClick={clickable ? () => onSegmentClick!(s) : undefined}
            data-testid="segment-row"
            data-clickable={clickable ? "true" : "false"}
          >
            {label && <span className="text-[11px] tabular-nums opacity-45">{label}</span>}
            <span className="whitespace-pre-wrap text-sm">{s.text}</span>
          </div>
        );
      })}
    </div>
  );
}
