import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ChevronDown } from "lucide-react";

export interface DropdownOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface DropdownProps {
  options: DropdownOption[];
  selectedValue: string | null;
  onSelect: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  onRefresh?: () => void;
  className?: string;
}

export function Dropdown({ options, selectedValue, onSelect, placeholder, disabled = false, onRefresh, className = "" }: DropdownProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const selected = options.find((o) => o.value === selectedValue);

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  useEffect(() => {
    if (open) list.current?.querySelector("[aria-selected=true]")?.scrollIntoView({ block: "nearest" });
  }, [open, selectedValue]);

  const toggle = () => {
    if (disabled) return;
    if (!open && onRefresh) onRefresh();
    setOpen(!open);
  };

  return (
    <div ref={root} className={`relative ${className}`}>
      <button
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={toggle}
        className="flex min-w-[200px] items-center justify-between gap-2 rounded-md border border-base-300 bg-base-200/60 px-3 py-1.5 text-left text-sm hover:border-primary disabled:cursor-not-allowed disabled:opacity-50"
      >
        <span className="truncate">{selected ? selected.label : (placeholder ?? t("common.selectOption", "Select an option..."))}</span>
        <ChevronDown size={16} className={`shrink-0 transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {open && (
        <div ref={list} role="listbox" className="absolute left-0 right-0 z-50 mt-1 max-h-60 overflow-y-auto rounded-md border border-base-300 bg-base-100 shadow-lg">
          {options.length === 0 ? (
            <div className="px-3 py-2 text-sm text-base-content/60">{t("common.noOptionsFound", "No options found")}</div>
          ) : (
            options.map((o) => (
              <button
                key={o.value}
                type="button"
                role="option"
                aria-selected={o.value === selectedValue}
                disabled={o.disabled}
                onClick={() => {
                  if (o.disabled) return;
                  onSelect(o.value);
                  setOpen(false);
                }}
                className={`block w-full truncate px-3 py-1.5 text-left text-sm hover:bg-primary/10 disabled:cursor-not-allowed disabled:opacity-50 ${
                  o.value === selectedValue ? "bg-primary/20 font-semibold" : ""
                }`}
              >
                {o.label}
              </button>
            ))
          )}
        </div>
      )}
    </div>
  );
}
export default Dropdown;
