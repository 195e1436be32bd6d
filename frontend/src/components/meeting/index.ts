export { MeetingHeader, type MeetingHeaderProps } from "./MeetingHeader";
export { TranscriptionList, type TranscriptionListProps } from "./TranscriptionList";
export { useMeetingTranscript } from "./useMeetingTranscript";
export { useMeetingMicrophone } from "./useMeetingMicrophone";
export { useMeetingSystemAudio } from "./useMeetingSystemAudio";
export { transcriptText } from "./transcript";
