import { Children, type ReactNode } from "react";

export interface SettingsGroupProps {
  title?: string;
  description?: string;
  children: ReactNode;
}

export function SettingsGroup({ title, description, children }: SettingsGroupProps) {
  return (
    <section className="space-y-2">
      {(title || description) && (
        <div className="px-1">
          {title && <h2 className="text-xs font-medium uppercase tracking-wide text-base-content/60">{title}</h2>}
          {description && <p className="text-xs text-base-content/60">{description}</p>}
        </div>
      )}
      <div className="divide-y divide-base-300 overflow-visible rounded-lg border border-base-300 bg-base-200/30">
        {Children.toArray(children).filter(Boolean)}
      </div>
    </section>
  );
}
export default SettingsGroup;
