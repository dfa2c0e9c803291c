export function MonthDivider({ year, month }: { year: number; month: string }) {
  return (
    <div className="month-divider display-font">
      <span>{year}</span>
      <span className="header-dot">•</span>
      <span>{month}</span>
    </div>
  );
}
