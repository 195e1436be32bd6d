import ReactSelect, { type ActionMeta, type SingleValue, type StylesConfig } from "react-select";
import CreatableSelect from "react-select/creatable";

export interface SelectOption {
  value: string;
  label: string;
  isDisabled?: boolean;
}

export interface SelectProps {
  value: string | null;
  options: SelectOption[];
  placeholder?: string;
  disabled?: boolean;
  isLoading?: boolean;
  isClearable?: boolean;
  onChange: (value: string | null, action: ActionMeta<SelectOption>["action"]) => void;
  onBlur?: () => void;
  isCreatable?: boolean;
  formatCreateLabel?: (input: string) => string;
  onCreateOption?: (input: string) => void;
  className?: string;
}

const text = (pct: number) => `color-mix(in srgb, var(--color-base-content) ${pct}%, transparent)`;
const primary = (pct: number) => `color-mix(in srgb, var(--color-primary) ${pct}%, transparent)`;

const STYLES: StylesConfig<SelectOption, false> = {
  control: (base, state) => ({
    ...base,
    minHeight: 40,
    borderRadius: 6,
    fontSize: "0.875rem",
    backgroundColor: state.isFocused ? primary(20) : text(10),
    borderColor: state.isFocused ? "var(--color-primary)" : text(30),
    boxShadow: state.isFocused ? "0 0 0 1px var(--color-primary)" : "none",
    ":hover": { borderColor: "var(--color-primary)", backgroundColor: state.isFocused ? primary(20) : primary(12) },
  }),
  menu: (base) => ({
    ...base,
    zIndex: 30,
    backgroundColor: "var(--color-base-100)",
    border: `1px solid ${text(15)}`,
    boxShadow: "0 8px 24px rgba(0, 0, 0, 0.12)",
  }),
  option: (base, state) => ({
    ...base,
    fontSize: "0.875rem",
    color: "var(--color-base-content)",
    backgroundColor: state.isSelected ? primary(20) : state.isFocused ? primary(12) : "transparent",
    opacity: state.isDisabled ? 0.5 : 1,
  }),
  placeholder: (base) => ({ ...base, color: text(40) }),
  singleValue: (base) => ({ ...base, color: "var(--color-base-content)" }),
  input: (base) => ({ ...base, color: "var(--color-base-content)" }),
};

// A value that is not among the options is still shown, as itself.
export function shownOption(value: string | null, options: SelectOption[]): SelectOption | null {
  if (value === null || value === "") return null;
  return options.find((o) => o.value === value) ?? { value, label: value };
}

export function Select({
  value, options, placeholder, disabled, isLoading, isClearable = true, onChange, onBlur,
  isCreatable = false, formatCreateLabel, onCreateOption, className = "",
}: SelectProps) {
  const common = {
    value: shownOption(value, options),
    options,
    placeholder,
    isDisabled: disabled,
    isLoading,
    isClearable,
    onBlur,
    styles: STYLES,
    classNamePrefix: "app-select",
    className,
    onChange: (o: SingleValue<SelectOption>, meta: ActionMeta<SelectOption>) => onChange(o ? o.value : null, meta.action),
  };
  if (isCreatable)
    return <CreatableSelect<SelectOption, false> {...common} formatCreateLabel={formatCreateLabel} onCreateOption={onCreateOption} />;
  return <ReactSelect<SelectOption, false> {...common} />;
}
export default Select;
