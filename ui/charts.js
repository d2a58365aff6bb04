// Charts with the packaged Chart.js (vendor/chart.min.js, loaded by index.html), no animation,
// colours from the style sheet. Each chart also has its numbers in words for a screen reader.
import { h } from './parts.js';

function colour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#555';
}

function base(kind, label, data, options) {
  const canvas = h('canvas', { role: 'img', 'aria-label': label });
  const box = h('div', { class: 'chart-box' }, canvas);
  if (!window.Chart) {
    box.replaceChildren(h('p', { class: 'empty' }, label));
    return { el: box, destroy() {} };
  }
  const chart = new window.Chart(canvas, {
    type: kind,
    data,
    options: {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      interaction: { mode: 'index', intersect: false },
      plugins: { legend: { position: 'bottom', labels: { boxWidth: 12 } } },
      ...options,
    },
  });
  return { el: box, destroy: () => chart.destroy() };
}

// Stacked bars of the hours' stored and failed counts.
export function hourlyChart(label, hours, series) {
  return base(
    'bar',
    label,
    {
      labels: hours,
      datasets: series.map((s) => ({
        label: s.label,
        data: s.data,
        backgroundColor: colour(s.colour),
        borderWidth: 0,
      })),
    },
    {
      scales: {
        x: { stacked: true, grid: { display: false }, ticks: { maxRotation: 0, autoSkipPadding: 8 } },
        y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } },
      },
    },
  );
}

// One line of amounts over the given labels.
export function priceChart(label, labels, values, seriesLabel) {
  return base(
    'line',
    label,
    {
      labels,
      datasets: [
        {
          label: seriesLabel,
          data: values,
          borderColor: colour('--accent'),
          backgroundColor: colour('--accent'),
          pointRadius: 3,
          stepped: 'before',
        },
      ],
    },
    {
      plugins: { legend: { display: false } },
      scales: { x: { ticks: { maxRotation: 0, autoSkipPadding: 12 } }, y: { ticks: { callback: (v) => Number(v).toFixed(2) } } },
    },
  );
}

// Several lines of amounts over the same labels; a null is a gap the line steps over. series:
// [{ label, data, colour (a style sheet variable), dashed }].
export function linesChart(label, labels, series) {
  return base(
    'line',
    label,
    {
      labels,
      datasets: series.map((s) => ({
        label: s.label,
        data: s.data,
        borderColor: colour(s.colour),
        backgroundColor: colour(s.colour),
        borderDash: s.dashed ? [6, 4] : [],
        pointRadius: 3,
        stepped: 'before',
        spanGaps: true,
      })),
    },
    {
      scales: { x: { ticks: { maxRotation: 0, autoSkipPadding: 12 } }, y: { ticks: { callback: (v) => Number(v).toFixed(2) } } },
    },
  );
}
