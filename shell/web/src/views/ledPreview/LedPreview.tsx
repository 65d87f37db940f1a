import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { Color, DeviceDto } from "../../api";
import { HintTooltip } from "../../controls";
import { drawPreview, readFills, type PreviewFills } from "./drawPreview";
import { DrawScheduler, FrameThrottle, ledFrameStream, type LedFrameStream } from "./frameStream";
import { previewLayout, previewZones, zonesInScope, type PreviewBlock, type PreviewScope } from "./previewLayout";
import { useElementSize } from "./useElementSize";
import "./ledPreview.css";

export interface LedPreviewProps {
  device: DeviceDto;
  scope: PreviewScope;
  onSelectScope?: (scope: PreviewScope) => void;
  /** The frame source; the page's own stream unless a test gives another. */
  stream?: LedFrameStream;
}

const HIT_MARGIN = 10;

const blockKey = (block: Pick<PreviewBlock, "outputId" | "segmentId">) => `${block.outputId}:${block.segmentId ?? ""}`;

/**
 * The LEDs of one device as they are lit now, drawn on a canvas from the core's frames (at most
 * one frame per 33 ms, painted on the next animation frame), with a clickable zone per block.
 * Give it a fresh instance (a key) per port.
 */
export function LedPreview({ device, scope, onSelectScope, stream = ledFrameStream() }: LedPreviewProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const box = useElementSize(boxRef);
  const zones = useMemo(() => previewZones(device).zones, [device]);
  const { outputId, segmentId } = scope;
  const layout = useMemo(() => {
    const shown: PreviewScope = { port: device.port };
    if (outputId !== undefined) shown.outputId = outputId;
    if (segmentId !== undefined) shown.segmentId = segmentId;
    return previewLayout(box.width, box.height, zonesInScope(zones, shown), shown);
  }, [box.width, box.height, zones, device.port, outputId, segmentId]);
  const [hovered, setHovered] = useState<string | null>(null);

  const colors = useRef<readonly Color[] | null>(stream.lastFrame(device.port) ?? null);
  const layoutRef = useRef(layout);
  layoutRef.current = layout;
  const fills = useRef<PreviewFills | null>(null);

  const scheduler = useMemo(
    () =>
      new DrawScheduler(() => {
        const canvas = canvasRef.current;
        const holder = boxRef.current;
        if (!canvas || !holder) return;
        fills.current ??= readFills(holder);
        drawPreview(canvas, layoutRef.current, colors.current, fills.current, window.devicePixelRatio || 1);
      }),
    [],
  );

  // Frames of this port, throttled, for as long as the preview is open.
  useEffect(() => {
    let alive = true;
    let unsubscribe: (() => void) | null = null;
    const throttle = new FrameThrottle<readonly Color[]>((frame) => {
      colors.current = frame;
      scheduler.request();
    });
    void stream.ensureStarted().then(() => {
      if (!alive) return;
      const last = stream.lastFrame(device.port);
      if (last !== undefined) {
        colors.current = last;
        scheduler.request();
      }
      unsubscribe = stream.subscribe(device.port, (frame) => {
        if (alive) throttle.push(frame);
      });
    });
    return () => {
      alive = false;
      unsubscribe?.();
      throttle.stop();
    };
  }, [stream, device.port, scheduler]);

  // A development build mounts every view twice: the second mount takes the draws up again.
  useEffect(() => {
    scheduler.resume();
    return () => scheduler.cancel();
  }, [scheduler]);

  // The fills follow the light or dark scheme.
  useEffect(() => {
    const query = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
    if (!query) return;
    const changed = () => {
      fills.current = null;
      scheduler.request();
    };
    query.addEventListener?.("change", changed);
    return () => query.removeEventListener?.("change", changed);
  }, [scheduler]);

  useEffect(() => {
    scheduler.request();
  }, [layout, scheduler]);

  const select = (block: PreviewBlock) => {
    if (!onSelectScope) return;
    const picked: PreviewScope = { port: device.port, outputId: block.outputId };
    if (block.segmentId !== undefined) picked.segmentId = block.segmentId;
    onSelectScope(picked);
  };
  const showLabels = layout.blocks.length > 1;

  return (
    <div className="led-preview" ref={boxRef} data-testid="led-preview" data-blocks={layout.blocks.length} data-led-size={layout.size}>
      <canvas ref={canvasRef} className="led-preview-canvas" />
      {onSelectScope && layout.blocks.length > 0
        ? layout.blocks.map((block) => {
            const key = blockKey(block);
            const left = Math.max(0, block.x - HIT_MARGIN);
            const top = Math.max(0, block.y - HIT_MARGIN);
            const right = Math.min(layout.width, block.x + block.width + HIT_MARGIN);
            const bottom = Math.min(layout.height, block.y + block.height + HIT_MARGIN);
            return (
              <HintTooltip key={key} content={block.title} openDelay={400} positioning={{ placement: "top" }}>
                <div
                  role="button"
                  tabIndex={0}
                  aria-label={block.title}
                  className={`led-preview-hit${hovered === key ? " is-hovered" : ""}`}
                  data-output-id={block.outputId}
                  data-segment-id={block.segmentId ?? ""}
                  style={{ left, top, width: right - left, height: bottom - top }}
                  onPointerEnter={() => setHovered(key)}
                  onPointerLeave={() => setHovered((current) => (current === key ? null : current))}
                  onClick={() => select(block)}
                  onKeyDown={(event: KeyboardEvent) => {
                    if (event.key === "Enter" || event.key === " ") {
                      event.preventDefault();
                      select(block);
                    }
                  }}
                >
                  {showLabels ? <span className="led-preview-label">{block.label}</span> : null}
                </div>
              </HintTooltip>
            );
          })
        : null}
    </div>
  );
}
